// The pair an agent's hooks make: a recall (which caches its answer) and then a remember (which
// drops every cached answer). For each client count it starts the model stand-in and the engine on
// a fresh data folder, fills --memories memories, and then has every client make --pairs pairs of
// a remember after a remember, and then --pairs pairs of a remember after a recall, timing the
// second request of each pair and counting the engine's write calls and bytes written per pair
// (/proc/<pid>/io). It prints its figures and asserts nothing.
//
//   bench_agent_pairs [--memories 1000] [--clients 1,8] [--pairs 50] [--engine PATH]
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/engine_process.h"
#include "support/model_standin.h"

namespace {

using namespace mnera;
using namespace mnera::test;
using namespace mnera::bench;

struct Options {
  int memories = 1000;
  std::vector<int> clients{1, 8};
  int pairs = 50;
  std::string engine;
};

Options parse_options(int argc, char** argv) {
  Options o;
  read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--memories") {
      o.memories = std::max(1, std::stoi(value));
    } else if (flag == "--clients") {
      o.clients = int_list(value);
    } else if (flag == "--pairs") {
      o.pairs = std::max(1, std::stoi(value));
    } else if (flag == "--engine") {
      o.engine = value;
    } else {
      return false;
    }
    return true;
  });
  return o;
}

struct PhaseFigures {
  Percentiles first;   // the first request of each pair
  Percentiles second;  // the remember that follows it
  double seconds = 0;
  int failed = 0;
  IoCounters io;
};

// Every client makes `pairs` pairs: `first` (a remember or a recall) and then a remember.
PhaseFigures run_phase(std::uint16_t port, pid_t engine, int clients, int pairs, bool recall_first, int seed) {
  std::mutex mutex;
  std::vector<double> first_ms, second_ms;
  std::atomic<int> failed{0};
  IoCounters before = io_counters(engine);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      TextMaker maker(static_cast<std::uint64_t>(seed * 1000 + c));
      HttpConnection conn(port);
      std::vector<double> mine_first, mine_second;
      for (int i = 0; i < pairs; ++i) {
        auto t0 = Clock::now();
        HttpReply a = recall_first
                          ? conn.call("POST", "/api/v1/recall", json_headers(),
                                      json{{"query", maker.sentence(6)}, {"limit", 10}}.dump())
                          : conn.call("POST", "/api/v1/remember", json_headers(),
                                      json{{"content", maker.sentence(12)}, {"type", "fact"}}.dump());
        mine_first.push_back(ms_since(t0));
        auto t1 = Clock::now();
        HttpReply b = conn.call("POST", "/api/v1/remember", json_headers(),
                                json{{"content", maker.sentence(12)}, {"type", "fact"}}.dump());
        mine_second.push_back(ms_since(t1));
        if (a.status != 200 || b.status != 200) ++failed;
      }
      std::lock_guard lock(mutex);
      first_ms.insert(first_ms.end(), mine_first.begin(), mine_first.end());
      second_ms.insert(second_ms.end(), mine_second.begin(), mine_second.end());
    });
  }
  for (auto& t : threads) t.join();
  PhaseFigures f;
  f.seconds = ms_since(start) / 1000.0;
  IoCounters after = io_counters(engine);
  f.io.write_calls = after.write_calls - before.write_calls;
  f.io.written_bytes = after.written_bytes - before.written_bytes;
  f.first = percentiles(first_ms);
  f.second = percentiles(second_ms);
  f.failed = failed;
  return f;
}

void print_phase(const char* name, const PhaseFigures& f, int pairs) {
  std::printf("%s: %d pairs in %.2f s (%d failed); first p50 %.2f ms; remember p50 %.2f ms p95 %.2f ms p99 %.2f ms; "
              "per pair %.0f write calls, %.1f KiB written\n",
              name, pairs, f.seconds, f.failed, f.first.p50, f.second.p50, f.second.p95, f.second.p99,
              static_cast<double>(f.io.write_calls) / pairs, static_cast<double>(f.io.written_bytes) / pairs / 1024.0);
}

void run_clients(const Options& o, int clients) {
  std::printf("\n== %d memories, %d clients, %d pairs each ==\n", o.memories, clients, o.pairs);
  ModelStandin standin(bench_standin_options());
  EngineProcessOptions engine_options = bench_engine_options(standin, o.engine);
  EngineProcess engine(engine_options);
  int failures = 0;
  double seconds = fill(engine.port(), o.memories, std::max(clients, 4), failures);
  std::printf("fill: %d memories in %.2f s (%d failed)\n", o.memories, seconds, failures);

  const int pairs = clients * o.pairs;
  PhaseFigures plain = run_phase(engine.port(), engine.pid(), clients, o.pairs, false, 1);
  print_phase("remember after remember", plain, pairs);
  PhaseFigures mixed = run_phase(engine.port(), engine.pid(), clients, o.pairs, true, 2);
  print_phase("remember after recall  ", mixed, pairs);
  std::printf("ratio remember after recall / after remember (p50): %.2f\n",
              plain.second.p50 > 0 ? mixed.second.p50 / plain.second.p50 : 0.0);
  engine.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options = parse_options(argc, argv);
  for (int clients : options.clients) run_clients(options, clients);
  return 0;
}
