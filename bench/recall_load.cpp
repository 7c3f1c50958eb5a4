// Load benchmark of the memory routes. For each corpus size it starts the local-model stand-in and
// the engine on a fresh data folder, fills the corpus through POST /api/v1/remember from several
// concurrent clients (or, above --bulk-above, writes rows and random unit vectors straight into
// the database file and then times --remembers remembers into the corpus's project and as many
// into four small projects of their own), runs recalls one after another,
// and then times, on the same database and for the engine's candidate pool, two floors (an exact
// float32 scan of the vectors held in RAM on one thread, and the bare sqlite-vec nearest-neighbour
// query) and the engine's own scan code on one thread. It prints its figures and asserts nothing.
//
//   bench_recall_load [--sizes 1000,10000,100000] [--clients 8] [--recalls 300] [--limit 10]
//                     [--bulk-above 10000] [--remembers 2000] [--loaded-sizes 10000] [--engine PATH]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/db.h"
#include "core/models.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "vectors/dot_kernel.h"
#include "vectors/sqlite_vec_store.h"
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

// The floor of any candidate search: an exact cosine top-k in float32 over the database's memory
// vectors held in RAM, on one thread, with the engine's dot-product kernel and nothing else (no
// compact first pass, no locks, no split). The rows are normalised when they are read, so a dot
// product is the cosine; the clock covers the dot products and the choice of the k best.
std::vector<double> float_scan_times(const std::string& db_path, const std::vector<std::vector<float>>& vectors,
                                     int k) {
  auto owned = open_with_vec0(db_path);
  std::vector<float> rows;
  std::size_t count = 0;
  auto st = owned->prepare("SELECT embedding FROM vec_memories");
  while (st.step()) {
    std::vector<unsigned char> blob = st.blob(0);
    if (blob.size() != EMBED_DIMS * sizeof(float)) continue;
    std::size_t at = rows.size();
    rows.resize(at + EMBED_DIMS);
    std::memcpy(rows.data() + at, blob.data(), blob.size());
    double norm = std::sqrt(squared_norm(rows.data() + at, EMBED_DIMS));
    if (norm > 0) {
      for (std::size_t j = 0; j < EMBED_DIMS; ++j) rows[at + j] = static_cast<float>(rows[at + j] / norm);
    }
    ++count;
  }
  if (count == 0) throw std::runtime_error("the in-RAM floor found no vectors");
  std::vector<float> scores(count);
  std::vector<std::size_t> order(count);
  std::vector<double> times;
  const std::size_t top = std::min(count, static_cast<std::size_t>(k));
  for (const auto& v : vectors) {
    double norm = std::sqrt(squared_norm(v.data(), v.size()));
    std::vector<float> query(v.size());
    for (std::size_t j = 0; j < v.size(); ++j) query[j] = static_cast<float>(norm > 0 ? v[j] / norm : 0.0);
    auto start = Clock::now();
    dot_rows(query.data(), rows.data(), count, EMBED_DIMS, scores.data());
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                      [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    times.push_back(ms_since(start));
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
  Percentiles ram = percentiles(float_scan_times(db_path, vectors, k));
  std::printf("floor (exact float32 scan in RAM, one thread, k=%d): p50 %.3f ms  p95 %.3f ms  p99 %.3f ms\n", k,
              ram.p50, ram.p95, ram.p99);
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
      loaded_floor = percentiles(float_scan_times(db_path, loaded_vectors, k));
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
