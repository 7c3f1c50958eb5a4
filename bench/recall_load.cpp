// Load benchmark of the memory routes. For each corpus size it starts the local-model stand-in and
// the engine on a fresh data folder, fills the corpus through POST /api/v1/remember from several
// concurrent clients (or, above --bulk-above, writes rows and the model stand-in's embeddings of
// their texts straight into the database file and then times --remembers remembers into the
// corpus's project and as many into four small projects of their own), runs recalls one after
// another,
// and then times, on the same database and for the engine's candidate pool, two floors (an exact
// float32 scan of the vectors held in RAM on one thread, beside a straightforward vectorised scan
// that it should match, and the bare sqlite-vec nearest-neighbour query) and the engine's own scan
// code on one thread. It prints its figures and asserts nothing.
//
//   bench_recall_load [--sizes 1000,10000,100000] [--clients 8] [--recalls 300] [--limit 10]
//                     [--bulk-above 10000] [--remembers 2000] [--loaded-sizes 10000] [--engine PATH]
#include <immintrin.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/db.h"
#include "core/models.h"
#include "core/result_order.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "vectors/dot_kernel.h"
#include "vectors/sqlite_vec_store.h"
#include "vectors/top_k.h"
#include "vectors/vector_store.h"

namespace {

using namespace mnera;
using namespace mnera::test;
using namespace mnera::bench;

struct Options {
  std::vector<int> sizes{1000, 10000, 100000};
  int clients = 8;
  int recalls = 300;
  int limit = 10;
  int bulk_above = 10000;                // larger corpora are written straight into the database file
  int remembers = 2000;                  // remembers timed on top of a bulk-filled corpus
  std::vector<int> loaded_sizes{10000};  // sizes whose recalls are timed again under a CPU hog
  std::string engine;                    // another engine program to time; empty: the built one
};

Options parse_options(int argc, char** argv) {
  Options o;
  read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--sizes") {
      o.sizes = int_list(value);
    } else if (flag == "--clients") {
      o.clients = std::max(1, std::stoi(value));
    } else if (flag == "--recalls") {
      o.recalls = std::max(1, std::stoi(value));
    } else if (flag == "--bulk-above") {
      o.bulk_above = std::stoi(value);
    } else if (flag == "--remembers") {
      o.remembers = std::max(1, std::stoi(value));
    } else if (flag == "--loaded-sizes") {
      o.loaded_sizes = int_list(value);
    } else if (flag == "--engine") {
      o.engine = value;
    } else if (flag == "--limit") {
      o.limit = std::clamp(std::stoi(value), 1, 20);  // an unscoped recall answers at most 20
    } else {
      return false;
    }
    return true;
  });
  return o;
}

// Candidates the engine's memory search takes for `limit` results.
int candidate_pool(int limit) { return std::min(std::max(limit * 10, 32), 256); }

// The bare k-nearest-neighbour query of sqlite-vec on the engine's memory vectors.
std::vector<double> sqlite_vec_times(const std::string& db_path, const std::vector<std::vector<float>>& vectors,
                                     int k) {
  auto owned = open_with_vec0(db_path);
  Db& db = *owned;
  std::vector<double> times;
  for (const auto& v : vectors) {
    auto start = Clock::now();
    auto st = db.prepare("SELECT id, distance FROM vec_memories WHERE embedding MATCH ? AND k = ?");
    st.bind_all(Blob{v.data(), v.size() * sizeof(float)}, k);
    int rows = 0;
    while (st.step()) ++rows;
    times.push_back(ms_since(start));
    if (rows == 0) throw std::runtime_error("the floor query found no vectors");
  }
  return times;
}

// The database's memory vectors held in RAM for the floors, each normalised when it is read (so that
// a dot product is the cosine), with their ids.
struct FloorRows {
  std::vector<float> values;
  std::vector<std::string> ids;
  std::size_t count = 0;
};

FloorRows read_floor_rows(const std::string& db_path) {
  auto owned = open_with_vec0(db_path);
  FloorRows rows;
  auto st = owned->prepare("SELECT id, embedding FROM vec_memories");
  while (st.step()) {
    std::vector<unsigned char> blob = st.blob(1);
    if (blob.size() != EMBED_DIMS * sizeof(float)) continue;
    std::size_t at = rows.values.size();
    rows.values.resize(at + EMBED_DIMS);
    std::memcpy(rows.values.data() + at, blob.data(), blob.size());
    double norm = std::sqrt(squared_norm(rows.values.data() + at, EMBED_DIMS));
    if (norm > 0) {
      for (std::size_t j = 0; j < EMBED_DIMS; ++j) rows.values[at + j] = static_cast<float>(rows.values[at + j] / norm);
    }
    rows.ids.push_back(st.text(0));
    ++rows.count;
  }
  if (rows.count == 0) throw std::runtime_error("the in-RAM floor found no vectors");
  return rows;
}

std::vector<float> normalised(const std::vector<float>& v) {
  double norm = std::sqrt(squared_norm(v.data(), v.size()));
  std::vector<float> out(v.size());
  for (std::size_t j = 0; j < v.size(); ++j) out[j] = static_cast<float>(norm > 0 ? v[j] / norm : 0.0);
  return out;
}

// The straightforward scan the floor is held against: per row, one loop of fused multiply-adds
// into four accumulators of the widest registers the CPU has (AVX-512, else AVX2), the lanes then
// added; plain C++ elsewhere.
__attribute__((target("avx512f"))) void plain_scan_avx512(const float* q, const float* rows, std::size_t count,
                                                          std::size_t dims, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const float* x = rows + r * dims;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 64 <= dims; i += 64) {
      a0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(x + i), a0);
      a1 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 16), _mm512_loadu_ps(x + i + 16), a1);
      a2 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 32), _mm512_loadu_ps(x + i + 32), a2);
      a3 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 48), _mm512_loadu_ps(x + i + 48), a3);
    }
    for (; i + 16 <= dims; i += 16) a0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(x + i), a0);
    const __m512 sum = _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3));
    const __m256 half = _mm256_add_ps(__builtin_shufflevector(sum, sum, 0, 1, 2, 3, 4, 5, 6, 7),
                                      __builtin_shufflevector(sum, sum, 8, 9, 10, 11, 12, 13, 14, 15));
    __m128 quarter = _mm_add_ps(_mm256_castps256_ps128(half), _mm256_extractf128_ps(half, 1));
    quarter = _mm_hadd_ps(quarter, quarter);
    quarter = _mm_hadd_ps(quarter, quarter);
    float total = _mm_cvtss_f32(quarter);
    for (; i < dims; ++i) total += q[i] * x[i];
    out[r] = total;
  }
}

__attribute__((target("avx2,fma"))) void plain_scan_avx2(const float* q, const float* rows, std::size_t count,
                                                         std::size_t dims, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const float* x = rows + r * dims;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 32 <= dims; i += 32) {
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(x + i), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), _mm256_loadu_ps(x + i + 8), a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 16), _mm256_loadu_ps(x + i + 16), a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 24), _mm256_loadu_ps(x + i + 24), a3);
    }
    for (; i + 8 <= dims; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(x + i), a0);
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    __m128 quarter = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    quarter = _mm_hadd_ps(quarter, quarter);
    quarter = _mm_hadd_ps(quarter, quarter);
    float total = _mm_cvtss_f32(quarter);
    for (; i < dims; ++i) total += q[i] * x[i];
    out[r] = total;
  }
}

void plain_scan_portable(const float* q, const float* rows, std::size_t count, std::size_t dims, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    float total = 0;
    for (std::size_t i = 0; i < dims; ++i) total += q[i] * rows[r * dims + i];
    out[r] = total;
  }
}

using PlainScan = void (*)(const float*, const float*, std::size_t, std::size_t, float*);

PlainScan plain_scan() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return plain_scan_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return plain_scan_avx2;
  return plain_scan_portable;
}

// Times of the two exact float32 scans in RAM on one thread, taken in turn for each query so that
// both meet the same machine: the floor of any candidate search (the engine's dot-product kernel
// over the normalised rows and a bounded top-k, vectors/top_k.h, ranked as the engine ranks: higher
// score, then the smaller id; no compact first pass, no locks, no split), and beside it the
// straightforward scan above with a std::priority_queue of the k best. Each clock covers the dot
// products and the choice of the k best. `agreeing` counts the queries whose answers have the same
// score at every rank, to 1e-5.
struct FloorTimes {
  std::vector<double> floor, plain;
  int agreeing = 0;
};

FloorTimes float_scan_times(const FloorRows& rows, const std::vector<std::vector<float>>& vectors, int k) {
  struct Hit {
    float score;
    std::size_t row;
  };
  auto before = [&rows](const Hit& a, const Hit& b) {
    return ranks_before(RankKey{a.score, std::nullopt, rows.ids[a.row]},
                        RankKey{b.score, std::nullopt, rows.ids[b.row]});
  };
  const PlainScan plain = plain_scan();
  const std::size_t top = std::min(rows.count, static_cast<std::size_t>(k));
  std::vector<float> scores(rows.count);
  std::vector<Hit> heap;
  heap.reserve(top);
  FloorTimes times;
  for (const auto& v : vectors) {
    const std::vector<float> query = normalised(v);
    auto start = Clock::now();
    dot_rows(query.data(), rows.values.data(), rows.count, EMBED_DIMS, scores.data());
    heap.clear();
    for (std::size_t i = 0; i < rows.count; ++i) {
      if (heap.size() == top && scores[i] < heap.front().score) continue;
      offer_top_k(heap, top, Hit{scores[i], i}, before);
    }
    keep_best(heap, top, before);
    times.floor.push_back(ms_since(start));

    start = Clock::now();
    plain(query.data(), rows.values.data(), rows.count, EMBED_DIMS, scores.data());
    std::priority_queue<std::pair<float, std::size_t>, std::vector<std::pair<float, std::size_t>>, std::greater<>> best;
    for (std::size_t i = 0; i < rows.count; ++i) {
      if (best.size() < top) {
        best.emplace(scores[i], i);
      } else if (scores[i] > best.top().first) {
        best.pop();
        best.emplace(scores[i], i);
      }
    }
    std::vector<float> plain_scores(best.size());
    for (std::size_t i = plain_scores.size(); i-- > 0; best.pop()) plain_scores[i] = best.top().first;
    times.plain.push_back(ms_since(start));

    // Rank by rank the same score up to the rounding of two orders of summation (rows of equal
    // scores may rank differently: the straightforward scan does not rank ties by id).
    bool same = plain_scores.size() == heap.size();
    for (std::size_t i = 0; same && i < heap.size(); ++i) same = std::fabs(heap[i].score - plain_scores[i]) <= 1e-5f;
    times.agreeing += same ? 1 : 0;
  }
  return times;
}

// The engine's own scan code on one thread, without its locks, hops and split: for searches like
// these it reads the one-byte compact copy first and scores only the rows that may reach the answer
// in float32, so it is faster than the float32 floor above.
std::vector<double> engine_scan_times(const std::string& db_path, const std::vector<std::vector<float>>& vectors,
                                      int k) {
  auto owned = open_with_vec0(db_path);
  MirrorRows ram = read_vector_table(*owned, "vec_memories");
  std::vector<double> times;
  for (const auto& v : vectors) {
    auto start = Clock::now();
    auto hits = ram.nearest(v, static_cast<std::size_t>(k), 1);
    times.push_back(ms_since(start));
    if (hits.empty()) throw std::runtime_error("the engine's scan found no vectors");
  }
  return times;
}

void run_size(const Options& o, int n) {
  bool bulk = n > o.bulk_above;
  std::printf("\n== %d memories, %d clients%s ==\n", n, o.clients, bulk ? ", bulk-filled" : "");
  ModelStandin standin(bench_standin_options());
  TempDir data;
  EngineProcessOptions engine_options = bench_engine_options(standin, o.engine, data.path().string());
  const std::string db_path = engine_options.data_dir + "/mnera.db";
  if (bulk) {
    create_tables(engine_options);
    auto start = Clock::now();
    bulk_fill(db_path, n);
    std::printf("bulk fill: %d rows and vectors written into mnera.db in %.1f s\n", n, ms_since(start) / 1000.0);
  }
  auto started = Clock::now();
  EngineProcess engine(engine_options);
  if (bulk) {
    // The engine loads every vector into RAM while it starts (its start-up sweep reads them).
    std::printf("engine start until it answers (loads the vectors): %.2f s\n", ms_since(started) / 1000.0);
    auto start = Clock::now();
    json body = {{"content", "first after restart"}, {"type", "fact"}};
    int status = 0;
    for (int attempt = 0; attempt < 30 && status != 200; ++attempt) {
      try {
        HttpConnection first(engine.port());
        status = first.call("POST", "/api/v1/remember", json_headers(), body.dump()).status;
      } catch (const std::exception&) {
        // the client's 10 s read timeout: keep waiting
      }
    }
    std::printf("first remember after the restart: %.2f s (status %d)\n", ms_since(start) / 1000.0, status);
  }

  int failures = 0;
  if (bulk) {
    // Into the project that holds the corpus (the default one), with the corpus's memory type: each
    // write's conflict check scores all N vectors, and every fourth write restates a corpus memory,
    // so that its check finds close neighbours and reads their rows, as writes into a real corpus
    // do. Then the same number into four small projects of their own, whose checks score only what
    // those projects hold.
    auto corpus_write = [n](int i) {
      if (i % 4 != 0) return TextMaker(static_cast<std::uint64_t>(7000000 + i)).sentence(12);
      return restated(corpus_text((i * 7919) % n), static_cast<std::uint64_t>(9000000 + i));
    };
    double seconds = fill(engine.port(), o.remembers, o.clients, failures, {""}, 1000, corpus_write);
    std::printf("remember into the corpus's project: %d in %.2f s = %.1f memories/s (%d failed)\n", o.remembers,
                seconds, o.remembers / seconds, failures);
    seconds = fill(engine.port(), o.remembers, o.clients, failures, four_projects(), 5000);
    std::printf("remember into four other projects: %d in %.2f s = %.1f memories/s (%d failed)\n", o.remembers, seconds,
                o.remembers / seconds, failures);
  } else {
    double seconds = fill(engine.port(), n, o.clients, failures);
    std::printf("remember: %d in %.2f s = %.1f memories/s (%d failed)\n", n, seconds, n / seconds, failures);
  }

  // Queries never asked before, so that each recall misses the semantic cache and runs in full.
  TextMaker maker(42);
  std::vector<std::string> queries;
  for (int i = 0; i < o.recalls; ++i) queries.push_back(maker.sentence(6));
  HttpConnection conn(engine.port());
  for (int i = 0; i < 5; ++i) {
    conn.call("POST", "/api/v1/recall", json_headers(), json{{"query", "warm up " + maker.sentence(3)}}.dump());
  }
  int recall_failures = 0;
  auto time_recalls = [&](const std::vector<std::string>& asked) {
    std::vector<double> recall_ms;
    for (const auto& q : asked) {
      auto start = Clock::now();
      HttpReply reply =
          conn.call("POST", "/api/v1/recall", json_headers(), json{{"query", q}, {"limit", o.limit}}.dump());
      recall_ms.push_back(ms_since(start));
      if (reply.status != 200) ++recall_failures;
    }
    return percentiles(recall_ms);
  };
  Percentiles recall = time_recalls(queries);
  json stats = json::parse(conn.call("GET", "/api/v1/cache/stats").body);
  std::printf("recall (limit %d, %d requests, %d failed, %d cache hits): p50 %.2f ms  p95 %.2f ms  p99 %.2f ms\n",
              o.limit, o.recalls, recall_failures, stats.value("hit_count", 0), recall.p50, recall.p95, recall.p99);

  const bool loaded = std::find(o.loaded_sizes.begin(), o.loaded_sizes.end(), n) != o.loaded_sizes.end();
  std::vector<std::string> loaded_queries;
  Percentiles loaded_recall;
  if (loaded) {
    for (int i = 0; i < o.recalls; ++i) loaded_queries.push_back(maker.sentence(6));
    CpuHog hog;
    loaded_recall = time_recalls(loaded_queries);
    std::printf("recall with a CPU hog on each of the %u cores: p50 %.2f ms  p95 %.2f ms  p99 %.2f ms (%d failed)\n",
                std::thread::hardware_concurrency(), loaded_recall.p50, loaded_recall.p95, loaded_recall.p99,
                recall_failures);
  }

  auto embed_all = [&](const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> out;
    for (const auto& q : texts) {
      json answer = json::parse(conn.call("POST", "/api/v1/embed", json_headers(), json{{"text", q}}.dump()).body);
      out.push_back(answer["embedding"].get<std::vector<float>>());
    }
    return out;
  };
  std::vector<std::vector<float>> vectors = embed_all(queries);
  std::vector<std::vector<float>> loaded_vectors = embed_all(loaded_queries);
  double rss = peak_rss_mib(engine.pid());
  engine.stop();

  std::int64_t vector_rows = count_rows(db_path, "vec_memories") + count_rows(db_path, "vec_cache");
  // What the engine is built to hold per vector: its float32 row and its one-byte compact copy.
  double vector_mib = static_cast<double>(vector_rows) * EMBED_DIMS * (sizeof(float) + 1) / (1024.0 * 1024.0);
  std::printf(
      "engine peak RSS: %.1f MiB; vectors held: %lld = %.1f MiB (float32 and compact copy); "
      "budget (x1.3 + 40 MiB): %.1f MiB\n",
      rss, static_cast<long long>(vector_rows), vector_mib, vector_mib * 1.3 + 40.0);

  int k = candidate_pool(o.limit);
  const FloorRows floor_rows = read_floor_rows(db_path);
  FloorTimes scans = float_scan_times(floor_rows, vectors, k);
  Percentiles ram = percentiles(scans.floor);
  Percentiles plain = percentiles(scans.plain);
  std::printf("floor (exact float32 scan in RAM, one thread, k=%d): p50 %.3f ms  p95 %.3f ms  p99 %.3f ms\n", k,
              ram.p50, ram.p95, ram.p99);
  std::printf(
      "beside it, a straightforward vectorised scan with a bounded heap: p50 %.3f ms  p95 %.3f ms "
      "(floor/straightforward p50 %.2f; the same scores at every rank for %d of %zu queries)\n",
      plain.p50, plain.p95, plain.p50 > 0 ? ram.p50 / plain.p50 : 0.0, scans.agreeing, vectors.size());
  Percentiles own = percentiles(engine_scan_times(db_path, vectors, k));
  std::printf("the engine's scan code, one thread (compact first pass, k=%d): p50 %.3f ms  p95 %.3f ms  p99 %.3f ms\n",
              k, own.p50, own.p95, own.p99);
  Percentiles bare = percentiles(sqlite_vec_times(db_path, vectors, k));
  std::printf("bare sqlite-vec query (k=%d): p50 %.3f ms  p95 %.3f ms  p99 %.3f ms\n", k, bare.p50, bare.p95, bare.p99);
  std::printf("ratio engine/float32 floor (p50): %.1f   engine/sqlite-vec (p50): %.2f\n",
              ram.p50 > 0 ? recall.p50 / ram.p50 : 0.0, bare.p50 > 0 ? recall.p50 / bare.p50 : 0.0);
  if (loaded) {
    Percentiles loaded_floor;
    {
      CpuHog hog;
      loaded_floor = percentiles(float_scan_times(floor_rows, loaded_vectors, k).floor);
    }
    std::printf("floor with the CPU hog (exact float32 scan in RAM, one thread, k=%d): p50 %.3f ms  p95 %.3f ms\n", k,
                loaded_floor.p50, loaded_floor.p95);
    std::printf("ratio loaded engine/loaded one-thread floor (p50): %.1f\n",
                loaded_floor.p50 > 0 ? loaded_recall.p50 / loaded_floor.p50 : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options = parse_options(argc, argv);
  for (int n : options.sizes) run_size(options, n);
  return 0;
}
