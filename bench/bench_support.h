// Helpers shared by the benchmark programs: synthetic texts, percentiles, process figures, and
// corpora written straight into an engine's database file.
#pragma once
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/db.h"
#include "common/ids.h"
#include "core/models.h"
#include "embedding.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/test_support.h"
#include "vectors/vector_store.h"

namespace mnera::bench {

using namespace mnera::test;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Deterministic sentences over a synthetic vocabulary, so memories and queries carry varied
// meaning for the stand-in's feature-hashing embeddings.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : rng_(seed) {
    static const char* onsets[] = {"b", "c", "d", "f", "g", "k",  "l",  "m",  "n",  "p",
                                   "r", "s", "t", "v", "z", "br", "cl", "dr", "st", "tr"};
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

inline Percentiles percentiles(std::vector<double> ms) {
  Percentiles p;
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  p.p50 = at(0.50);
  p.p95 = at(0.95);
  p.p99 = at(0.99);
  return p;
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident set of a process (VmHWM), in MiB.
inline double peak_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

inline Headers json_headers() {
  Headers h;
  h.set("content-type", "application/json");
  return h;
}

// Four small projects, the spread of the fills that build a corpus.
inline std::vector<std::string> four_projects() { return {"bench-0", "bench-1", "bench-2", "bench-3"}; }

// Remembers `n` memories from `clients` threads, memory i into project i % projects.size() (an
// empty name: no project named, so the default project); returns the seconds taken and counts
// failures.
// `text`, when given, makes memory i's content instead of a fresh sentence.
inline double fill(std::uint16_t port, int n, int clients, int& failures,
                   const std::vector<std::string>& projects = four_projects(), std::uint64_t seed = 1000,
                   const std::function<std::string(int)>& text = {}) {
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      TextMaker maker(seed + static_cast<std::uint64_t>(c));
      HttpConnection conn(port);
      for (int i = next++; i < n; i = next++) {
        std::string content = text ? text(i) : maker.sentence(12) + " m" + std::to_string(i);
        json body = {{"content", content}, {"type", "fact"}};
        const std::string& project = projects[static_cast<std::size_t>(i) % projects.size()];
        if (!project.empty()) body["project"] = project;
        HttpReply reply = conn.call("POST", "/api/v1/remember", json_headers(), body.dump());
        if (reply.status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  failures = failed;
  return ms_since(start) / 1000.0;
}

inline std::unique_ptr<Db> open_with_vec0(const std::string& db_path) {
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

// Every NEAR_COPY_EVERY-th memory of a bulk corpus repeats the memory before it with its last word
// changed, as real corpora hold restated facts: a write close to such a pair finds neighbours
// above the conflict threshold, so its check reads their rows.
inline constexpr int NEAR_COPY_EVERY = 8;

// The content of memory `i` of a bulk corpus (the same for the same i in every run).
inline std::string corpus_text(int i) {
  int base = i % NEAR_COPY_EVERY == NEAR_COPY_EVERY - 1 ? i - 1 : i;
  TextMaker maker(static_cast<std::uint64_t>(base) + 1);
  std::string text = maker.sentence(12);
  if (base != i) text = text.substr(0, text.rfind(' ') + 1) + maker.word();
  return text;
}

// `text` with its last word changed: a restatement of it.
inline std::string restated(const std::string& text, std::uint64_t seed) {
  TextMaker maker(seed);
  return text.substr(0, text.rfind(' ') + 1) + maker.word();
}

// Writes `n` memory rows and their vectors straight into the engine's database file (one
// transaction, no write path): a large corpus in seconds instead of hours. The vectors are the
// model stand-in's embeddings of the texts, computed in-process, so that a remember or a recall
// through the stand-in meets them as it would meet memories written through the engine.
inline void bulk_fill(const std::string& db_path, int n,
                      const std::vector<std::string>& projects = {std::string(DEFAULT_PROJECT_ID)}) {
  auto owned = open_with_vec0(db_path);
  Db& db = *owned;
  db.transaction([&] {
    auto row = db.prepare(
        "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, project_id, "
        "embedding_id, tags, created_at, updated_at) VALUES (?, ?, ?, 'fact', 0.5, 'bench', ?, ?, '[]', "
        "'2026-03-01T10:00:00.000000', '2026-03-01T10:00:00.000000')");
    auto vec = db.prepare("INSERT INTO vec_memories (id, embedding) VALUES (?, ?)");
    for (int i = 0; i < n; ++i) {
      std::string id = "bulk-" + std::to_string(i);
      std::string content = corpus_text(i);
      row.bind_all(id, content, sha256_hex(content), projects[static_cast<std::size_t>(i) % projects.size()], id);
      row.run();
      std::vector<float> v = standin::embed_text(content, EMBED_DIMS);
      vec.bind_all(id, Blob{v.data(), v.size() * sizeof(float)});
      vec.run();
    }
  });
}

inline std::int64_t count_rows(const std::string& db_path, const char* table) {
  auto owned = open_with_vec0(db_path);
  auto st = owned->prepare(std::string("SELECT count(*) FROM ") + table);
  st.step();
  auto n = st.int64(0);
  st.reset();
  return n;
}

// Calls `take(flag, value)` for each "--flag value" pair of the command line; a flag it does not
// know (it answers false), or a value it cannot read (it throws), ends the program with a word.
template <class F>
void read_flags(int argc, char** argv, F take) {
  for (int i = 1; i + 1 < argc; i += 2) {
    bool known = false;
    try {
      known = take(std::string(argv[i]), std::string(argv[i + 1]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bad value '%s' for %s: %s\n", argv[i + 1], argv[i], e.what());
      std::exit(2);
    }
    if (!known) {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      std::exit(2);
    }
  }
}

// "1,8,64" as numbers.
inline std::vector<int> int_list(const std::string& text) {
  std::vector<int> values;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (comma > at) values.push_back(std::stoi(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return values;
}

// Options of an engine run against `standin` (its stderr discarded); `executable` empty: the built
// engine; `data_dir` empty: a fresh temporary folder.
inline EngineProcessOptions bench_engine_options(const ModelStandin& standin, const std::string& executable,
                                                 const std::string& data_dir = {}) {
  EngineProcessOptions options;
  options.tollvex_endpoint_file = standin.endpoint_file();
  options.stderr_mode = Output::discard;
  options.executable = executable;
  options.data_dir = data_dir;
  return options;
}

// A model stand-in without its test controls.
inline StandinOptions bench_standin_options() {
  StandinOptions options;
  options.control = false;
  return options;
}

// Starts the engine once and remembers one memory, which creates the tables and records the
// embedding model, so that rows can be written straight into the file afterwards.
inline void create_tables(const EngineProcessOptions& options) {
  EngineProcess first(options);
  HttpConnection setup(first.port());
  HttpReply reply = setup.call("POST", "/api/v1/remember", json_headers(),
                               json{{"content", "bulk fill setup"}, {"type", "fact"}}.dump());
  if (reply.status != 200) throw std::runtime_error("setup remember failed: " + reply.body);
  first.stop();
}

// Reads and writes a process has made so far (/proc/<pid>/io): system calls and bytes.
struct IoCounters {
  long long write_calls = 0;
  long long written_bytes = 0;
};
inline IoCounters io_counters(pid_t pid) {
  IoCounters io;
  std::ifstream file("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; file >> key;) {
    long long value = 0;
    file >> value;
    if (key == "syscw:") io.write_calls = value;
    if (key == "write_bytes:") io.written_bytes = value;
  }
  return io;
}

// Spins a thread on every core until destroyed: the machine as a loaded host sees it.
class CpuHog {
 public:
  explicit CpuHog(unsigned threads = std::max(1u, std::thread::hardware_concurrency())) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int j = 0; j < 100000; ++j) x = x + 1;
        }
      });
    }
  }
  ~CpuHog() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  CpuHog(const CpuHog&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace mnera::bench
