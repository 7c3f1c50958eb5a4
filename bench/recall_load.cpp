// Load benchmark of the memory routes. For each corpus size it starts the local-model stand-in and
// the engine on a fresh data folder, fills the corpus through POST /api/v1/remember from several
// concurrent clients (or, above --bulk-above, writes rows and random unit vectors straight into
// the database file and then times --remembers remembers on top), runs recalls one after another,
// and then times two floors on the same database for the engine's candidate pool: an exact
// float32 scan of the vectors held in RAM, and the bare sqlite-vec nearest-neighbour query. It
// prints its figures and asserts nothing.
//
//   bench_recall_load [--sizes 1000,10000,100000] [--clients 8] [--recalls 300] [--limit 10]
//                     [--bulk-above 10000] [--remembers 2000]
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/db.h"
#include "core/models.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "vectors/sqlite_vec_store.h"
#include "vectors/vector_store.h"

namespace {

using namespace mnera;
using namespace mnera::test;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct Options {
  std::vector<int> sizes{1000, 10000, 100000};
  int clients = 8;
  int recalls = 300;
  int limit = 10;
  int bulk_above = 10000;  // larger corpora are written straight into the database file
  int remembers = 2000;    // remembers timed on top of a bulk-filled corpus
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--sizes") {
      o.sizes.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) o.sizes.push_back(std::stoi(item));
    } else if (flag == "--clients") {
      o.clients = std::max(1, std::stoi(value));
    } else if (flag == "--recalls") {
      o.recalls = std::max(1, std::stoi(value));
    } else if (flag == "--bulk-above") {
      o.bulk_above = std::stoi(value);
    } else if (flag == "--remembers") {
      o.remembers = std::max(1, std::stoi(value));
    } else if (flag == "--limit") {
      o.limit = std::clamp(std::stoi(value), 1, 20);  // an unscoped recall answers at most 20
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return o;
}

// Deterministic sentences over a synthetic vocabulary, so memories and queries carry varied
// meaning for the stand-in's feature-hashing embeddings.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : rng_(seed) {
    static const char* onsets[] = {"b", "c", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z",
                                   "br", "cl", "dr", "st", "tr"};
    static const char* vowels[] = {"a", "e", "i", "o", "u"};
    for (const char* a : onsets) {
      for (const char* v : vowels) syllables_.push_back(std::string(a) + v);
    }
  }
  std::string word() {
    std::uniform_int_distribution<std::size_t> pick(0, syllables_.size() - 1);
    std::uniform_int_distribution<int> length(2, 3);
    std::string w;
    for (int i = length(rng_); i > 0; --i) w += syllables_[pick(rng_)];
    return w;
  }
  std::string sentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += (i ? " " : "") + word();
    return s;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> syllables_;
};

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> ms) {
  Percentiles p;
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  p.p50 = at(0.50);
  p.p95 = at(0.95);
  p.p99 = at(0.99);
  return p;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident set of a process (VmHWM), in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

Headers json_headers() {
  Headers h;
  h.set("content-type", "application/json");
  return h;
}

// Remembers `n` memories from `clients` threads; returns the seconds taken and counts failures.
double fill(std::uint16_t port, int n, int clients, int& failures) {
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      TextMaker maker(1000 + c);
      HttpConnection conn(port);
      for (int i = next++; i < n; i = next++) {
        json body = {{"content", maker.sentence(12) + " m" + std::to_string(i)},
                     {"type", "fact"},
                     {"project", "bench-" + std::to_string(i % 4)}};
        HttpReply reply = conn.call("POST", "/api/v1/remember", json_headers(), body.dump());
        if (reply.status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  failures = failed;
  return ms_since(start) / 1000.0;
}

std::unique_ptr<Db> open_with_vec0(const std::string& db_path) {
  auto owned = std::make_unique<Db>(db_path);
  Db& db = *owned;
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* err = nullptr;
  if (sqlite3_load_extension(db.handle(), bin_path("vec0.so").c_str(), "sqlite3_vec_init", &err) != SQLITE_OK) {
    std::string reason = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("cannot load vec0.so: " + reason);
  }
  return owned;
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

// An exact cosine top-k over the database's memory vectors held in RAM, on one thread: the floor
// of any candidate search. The vectors are read as the engine reads them when it connects.
std::vector<double> ram_scan_times(const std::string& db_path, const std::vector<std::vector<float>>& vectors,
                                   int k) {
  auto owned = open_with_vec0(db_path);
  MirrorRows ram = read_vector_table(*owned, "vec_memories");
  std::vector<double> times;
  for (const auto& v : vectors) {
    auto start = Clock::now();
    auto hits = ram.nearest(v, static_cast<std::size_t>(k), 1);
    times.push_back(ms_since(start));
    if (hits.empty()) throw std::runtime_error("the in-RAM floor found no vectors");
  }
  return times;
}

// Writes `n` memory rows and random unit vectors straight into the engine's database file (one
// transaction, no embedding, no write path): a large corpus in seconds instead of hours.
void bulk_fill(const std::string& db_path, int n) {
  auto owned = open_with_vec0(db_path);
  Db& db = *owned;
  std::mt19937_64 rng(99);
  std::normal_distribution<float> normal;
  TextMaker maker(5);
  std::vector<float> v(EMBED_DIMS);
  db.transaction([&] {
    auto row = db.prepare(
        "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, project_id, "
        "embedding_id, tags, created_at, updated_at) VALUES (?, ?, ?, 'fact', 0.5, 'bench', ?, ?, '[]', "
        "'2026-03-01T10:00:00.000000', '2026-03-01T10:00:00.000000')");
    auto vec = db.prepare("INSERT INTO vec_memories (id, embedding) VALUES (?, ?)");
    for (int i = 0; i < n; ++i) {
      std::string id = "bulk-" + std::to_string(i);
      std::string content = maker.sentence(12) + " b" + std::to_string(i);
      row.bind_all(id, content, "bulk-hash-" + std::to_string(i), std::string(DEFAULT_PROJECT_ID), id);
      row.run();
      double norm2 = 0;
      for (auto& x : v) {
        x = normal(rng);
        norm2 += double{x} * x;
      }
      for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm2));
      vec.bind_all(id, Blob{v.data(), v.size() * sizeof(float)});
      vec.run();
    }
  });
}

std::int64_t count_rows(const std::string& db_path, const char* table) {
  auto owned = open_with_vec0(db_path);
  auto st = owned->prepare(std::string("SELECT count(*) FROM ") + table);
  st.step();
  auto n = st.int64(0);
  st.reset();
  return n;
}

void run_size(const Options& o, int n) {
  bool bulk = n > o.bulk_above;
  std::printf("\n== %d memories, %d clients%s ==\n", n, o.clients, bulk ? ", bulk-filled" : "");
  StandinOptions standin_options;
  standin_options.control = false;
  ModelStandin standin(standin_options);
  EngineProcessOptions engine_options;
  engine_options.tollvex_endpoint_file = standin.endpoint_file();
  engine_options.stderr_mode = Output::discard;
  TempDir data;
  engine_options.data_dir = data.path().string();
  const std::string db_path = engine_options.data_dir + "/mnera.db";
  if (bulk) {
    {
      // The first remember creates the tables and records the embedding model.
      EngineProcess first(engine_options);
      HttpConnection setup(first.port());
      json body = {{"content", "bulk fill setup"}, {"type", "fact"}};
      HttpReply reply = setup.call("POST", "/api/v1/remember", json_headers(), body.dump());
      if (reply.status != 200) throw std::runtime_error("setup remember failed: " + reply.body);
      first.stop();
    }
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
    std::printf("first remember after the restart: %.2f s (status %d)\n",
                ms_since(start) / 1000.0, status);
  }

  int failures = 0;
  int remembers = bulk ? o.remembers : n;
  double seconds = fill(engine.port(), remembers, o.clients, failures);
  std::printf("remember: %d in %.2f s = %.1f memories/s (%d failed)\n", remembers, seconds, remembers / seconds,
              failures);

  // Queries never asked before, so that each recall misses the semantic cache and runs in full.
  TextMaker maker(42);
  std::vector<std::string> queries;
  for (int i = 0; i < o.recalls; ++i) queries.push_back(maker.sentence(6));
  HttpConnection conn(engine.port());
  for (int i = 0; i < 5; ++i) {
    conn.call("POST", "/api/v1/recall", json_headers(), json{{"query", "warm up " + maker.sentence(3)}}.dump());
  }
  std::vector<double> recall_ms;
  int recall_failures = 0;
  for (const auto& q : queries) {
    auto start = Clock::now();
    HttpReply reply = conn.call("POST", "/api/v1/recall", json_headers(), json{{"query", q}, {"limit", o.limit}}.dump());
    recall_ms.push_back(ms_since(start));
    if (reply.status != 200) ++recall_failures;
  }
  Percentiles recall = percentiles(recall_ms);
  json stats = json::parse(conn.call("GET", "/api/v1/cache/stats").body);
  std::printf("recall (limit %d, %d requests, %d failed, %d cache hits): p50 %.2f ms  p95 %.2f ms  p99 %.2f ms\n",
              o.limit, o.recalls, recall_failures, stats.value("hit_count", 0), recall.p50, recall.p95, recall.p99);

  std::vector<std::vector<float>> vectors;
  for (const auto& q : queries) {
    json answer = json::parse(conn.call("POST", "/api/v1/embed", json_headers(), json{{"text", q}}.dump()).body);
    vectors.push_back(answer["embedding"].get<std::vector<float>>());
  }
  double rss = peak_rss_mib(engine.pid());
  engine.stop();

  std::int64_t vector_rows = count_rows(db_path, "vec_memories") + count_rows(db_path, "vec_cache");
  double vector_mib = static_cast<double>(vector_rows) * EMBED_DIMS * sizeof(float) / (1024.0 * 1024.0);
  std::printf("engine peak RSS: %.1f MiB; vectors held: %lld = %.1f MiB; budget (x1.3 + 40 MiB): %.1f MiB\n", rss,
              static_cast<long long>(vector_rows), vector_mib, vector_mib * 1.3 + 40.0);

  int k = candidate_pool(o.limit);
  Percentiles ram = percentiles(ram_scan_times(db_path, vectors, k));
  std::printf("floor (in-RAM exact scan, one thread, k=%d): p50 %.3f ms  p95 %.3f ms  p99 %.3f ms\n", k, ram.p50,
              ram.p95, ram.p99);
  Percentiles bare = percentiles(sqlite_vec_times(db_path, vectors, k));
  std::printf("bare sqlite-vec query (k=%d): p50 %.3f ms  p95 %.3f ms  p99 %.3f ms\n", k, bare.p50, bare.p95,
              bare.p99);
  std::printf("ratio engine/in-RAM floor (p50): %.1f   engine/sqlite-vec (p50): %.2f\n",
              ram.p50 > 0 ? recall.p50 / ram.p50 : 0.0, bare.p50 > 0 ? recall.p50 / bare.p50 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options = parse_options(argc, argv);
  for (int n : options.sizes) run_size(options, n);
  return 0;
}
