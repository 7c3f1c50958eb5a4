// The upkeep requests that search once per memory: the cross audit (a neighbour search for each of
// up to 400 memories) and the prune dry run (an embedding and a search for each of up to 500
// memories). It writes --memories memory rows and the model stand-in's embeddings of their texts
// straight into a fresh database (half in a project, half in the default project), starts the
// engine with the model stand-in and times each request --repeat times. Beside them, not a floor:
// the engine's own scan code (vectors/vector_mirror, which reads the compact copy first) over the
// same vectors on one thread, one query at a time and in shared passes of 16, which is what the
// searches alone cost without the requests, the stand-in and the engine's threads. It prints its
// figures and asserts nothing.
//
//   bench_upkeep_scan [--memories 10000] [--repeat 3] [--engine PATH]
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/engine_process.h"
#include "support/model_standin.h"
#include "vectors/sqlite_vec_store.h"

namespace {

using namespace mnera;
using namespace mnera::test;
using namespace mnera::bench;

constexpr const char* PROJECT_ID = "5d1f0c5e-0b7a-4c5e-9a51-000000000042";
constexpr const char* PROJECT_NAME = "bench-upkeep";
// Neighbours the audit asks for per memory (and one for the memory itself), and the prune.
constexpr std::size_t AUDIT_K = 9;
constexpr std::size_t PRUNE_K = 50;  // the candidate pool of a search for 5
constexpr std::size_t AUDIT_QUERIES = 400;
constexpr std::size_t PRUNE_QUERIES = 500;
constexpr std::size_t PASS_SIZE = 16;

struct Options {
  int memories = 10000;
  int repeat = 3;
  std::string engine;
};

Options parse_options(int argc, char** argv) {
  Options o;
  read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--memories") {
      o.memories = std::max(2, std::stoi(value));
    } else if (flag == "--repeat") {
      o.repeat = std::max(1, std::stoi(value));
    } else if (flag == "--engine") {
      o.engine = value;
    } else {
      return false;
    }
    return true;
  });
  return o;
}

// Seconds of the engine's scan code over `count` queries one by one, and in passes of PASS_SIZE, on
// one thread.
struct ScanTimes {
  double separate = 0;
  double batched = 0;
};

ScanTimes engine_scan(const MirrorRows& rows, const std::vector<std::vector<float>>& queries, std::size_t k) {
  ScanTimes f;
  auto start = Clock::now();
  for (const auto& q : queries) rows.nearest(q, k, 1);
  f.separate = ms_since(start) / 1000.0;
  start = Clock::now();
  for (std::size_t at = 0; at < queries.size(); at += PASS_SIZE) {
    std::vector<ScanRequest> pass;
    for (std::size_t i = at; i < std::min(queries.size(), at + PASS_SIZE); ++i) pass.push_back({&queries[i], k, {}});
    rows.nearest_many(pass, 1);
  }
  f.batched = ms_since(start) / 1000.0;
  return f;
}

double median_seconds(std::vector<double> s) {
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o = parse_options(argc, argv);
  std::printf("== %d memories (half in project %s, half global) ==\n", o.memories, PROJECT_NAME);
  ModelStandin standin(bench_standin_options());
  TempDir data;
  EngineProcessOptions engine_options = bench_engine_options(standin, o.engine, data.path().string());
  const std::string db_path = engine_options.data_dir + "/mnera.db";
  create_tables(engine_options);
  bulk_fill(db_path, o.memories, {std::string(DEFAULT_PROJECT_ID), PROJECT_ID});
  open_with_vec0(db_path)->run("INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, NULL, ?)", PROJECT_ID,
                               PROJECT_NAME, "2026-03-01T10:00:00.000000");

  EngineProcess engine(engine_options);
  HttpConnection conn(engine.port());
  auto timed = [&](const char* target, const json& body, const char* name) {
    std::vector<double> seconds;
    for (int i = 0; i < o.repeat; ++i) {
      auto start = Clock::now();
      HttpReply reply = conn.call("POST", target, json_headers(), body.dump());
      seconds.push_back(ms_since(start) / 1000.0);
      if (reply.status != 200) {
        std::printf("%s failed: %d %s\n", name, reply.status, reply.body.substr(0, 200).c_str());
        break;
      }
      if (i == 0) {
        json answer = json::parse(reply.body);
        if (answer.contains("memories_analyzed")) {
          std::printf("%s: %d memories analysed, %zu findings\n", name, answer["memories_analyzed"].get<int>(),
                      answer["findings"].size());
        } else if (answer.contains("archived_dupes_count")) {
          std::printf("%s: %d stale, %d duplicates\n", name, answer["archived_stale_count"].get<int>(),
                      answer["archived_dupes_count"].get<int>());
        }
      }
    }
    std::printf("%s: median %.3f s of %zu\n", name, median_seconds(seconds), seconds.size());
    return median_seconds(seconds);
  };
  double audit = timed("/api/v1/memories/audit", json{{"scope", "cross"}, {"project_id", PROJECT_NAME}}, "audit cross");
  double prune = timed("/api/v1/memories/prune", json{{"dry_run", true}}, "prune dry run");
  std::printf("engine peak RSS: %.1f MiB\n", peak_rss_mib(engine.pid()));
  engine.stop();

  auto owned = open_with_vec0(db_path);
  MirrorRows rows = read_vector_table(*owned, "vec_memories");
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < std::max(AUDIT_QUERIES, PRUNE_QUERIES); ++i) {
    if (auto v = rows.get("bulk-" + std::to_string(i))) queries.push_back(std::move(*v));
  }
  std::vector<std::vector<float>> audit_queries(
      queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(std::min(AUDIT_QUERIES, queries.size())));
  ScanTimes audit_scan = engine_scan(rows, audit_queries, AUDIT_K);
  ScanTimes prune_scan = engine_scan(rows, queries, PRUNE_K);
  std::printf(
      "engine's scan code, %zu audit searches (k=%zu, one thread): %.3f s one by one, %.3f s in passes of %zu\n",
      audit_queries.size(), AUDIT_K, audit_scan.separate, audit_scan.batched, PASS_SIZE);
  std::printf(
      "engine's scan code, %zu prune searches (k=%zu, one thread): %.3f s one by one, %.3f s in passes of %zu\n",
      queries.size(), PRUNE_K, prune_scan.separate, prune_scan.batched, PASS_SIZE);
  std::printf("ratio audit / scan passes: %.1f   prune / scan passes: %.1f\n",
              audit_scan.batched > 0 ? audit / audit_scan.batched : 0.0,
              prune_scan.batched > 0 ? prune / prune_scan.batched : 0.0);
  return 0;
}
