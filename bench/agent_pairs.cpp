// The pair an agent's hooks make: a recall (which caches its answer) and then a remember (which
// drops every cached answer). For each client count it starts the model stand-in and the engine on
// a fresh data folder, fills --memories memories into one project, and then has every client make
// --pairs pairs of a remember after a remember and --pairs pairs of a remember after a recall,
// the two kinds taking turns, all in the filled project. It times the second request of each pair
// and counts the engine's write calls and bytes written per pair (/proc/<pid>/io; the two kinds
// run interleaved, so these are the mean over both). It prints its figures and asserts nothing.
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

constexpr const char* PROJECT = "bench-pairs";

struct KindFigures {
  Percentiles first;   // the first request of each pair
  Percentiles second;  // the remember that follows it
};

struct PairFigures {
  KindFigures after_remember, after_recall;
  double seconds = 0;
  int failed = 0;
  IoCounters io;
};

// Every client makes `pairs` pairs of each kind, taking turns: a remember and then a remember,
// a recall and then a remember, and so on. Every memory is in PROJECT, so the recalls (unscoped,
// as a hook's) search the filled project.
PairFigures run_pairs(std::uint16_t port, pid_t engine, int clients, int pairs) {
  std::mutex mutex;
  std::vector<double> first_ms[2], second_ms[2];
  std::atomic<int> failed{0};
  IoCounters before = io_counters(engine);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      TextMaker maker(static_cast<std::uint64_t>(1000 + c));
      HttpConnection conn(port);
      std::vector<double> mine_first[2], mine_second[2];
      auto remember = [&] {
        return conn.call("POST", "/api/v1/remember", json_headers(),
                         json{{"content", maker.sentence(12)}, {"type", "fact"}, {"project", PROJECT}}.dump());
      };
      for (int i = 0; i < 2 * pairs; ++i) {
        const int kind = (i + c) % 2;  // 0: after a remember, 1: after a recall
        auto t0 = Clock::now();
        HttpReply a = kind == 1 ? conn.call("POST", "/api/v1/recall", json_headers(),
                                            json{{"query", maker.sentence(6)}, {"limit", 10}}.dump())
                                : remember();
        mine_first[kind].push_back(ms_since(t0));
        auto t1 = Clock::now();
        HttpReply b = remember();
        mine_second[kind].push_back(ms_since(t1));
        if (a.status != 200 || b.status != 200) ++failed;
      }
      std::lock_guard lock(mutex);
      for (int kind = 0; kind < 2; ++kind) {
        first_ms[kind].insert(first_ms[kind].end(), mine_first[kind].begin(), mine_first[kind].end());
        second_ms[kind].insert(second_ms[kind].end(), mine_second[kind].begin(), mine_second[kind].end());
      }
    });
  }
  for (auto& t : threads) t.join();
  PairFigures f;
  f.seconds = ms_since(start) / 1000.0;
  IoCounters after = io_counters(engine);
  f.io.write_calls = after.write_calls - before.write_calls;
  f.io.written_bytes = after.written_bytes - before.written_bytes;
  f.after_remember = {percentiles(first_ms[0]), percentiles(second_ms[0])};
  f.after_recall = {percentiles(first_ms[1]), percentiles(second_ms[1])};
  f.failed = failed;
  return f;
}

void print_kind(const char* name, const KindFigures& f) {
  std::printf("%s: first p50 %.2f ms; remember p50 %.2f ms p95 %.2f ms p99 %.2f ms\n", name, f.first.p50, f.second.p50,
              f.second.p95, f.second.p99);
}

void run_clients(const Options& o, int clients) {
  std::printf("\n== %d memories, %d clients, %d pairs each ==\n", o.memories, clients, o.pairs);
  ModelStandin standin(bench_standin_options());
  EngineProcessOptions engine_options = bench_engine_options(standin, o.engine);
  EngineProcess engine(engine_options);
  int failures = 0;
  double seconds = fill(engine.port(), o.memories, std::max(clients, 4), failures, {PROJECT});
  std::printf("fill: %d memories in %.2f s (%d failed)\n", o.memories, seconds, failures);

  const int pairs = 2 * clients * o.pairs;
  PairFigures f = run_pairs(engine.port(), engine.pid(), clients, o.pairs);
  std::printf("%d pairs in %.2f s (%d failed); per pair %.0f write calls, %.1f KiB written\n", pairs, f.seconds,
              f.failed, static_cast<double>(f.io.write_calls) / pairs,
              static_cast<double>(f.io.written_bytes) / pairs / 1024.0);
  print_kind("remember after remember", f.after_remember);
  print_kind("remember after recall  ", f.after_recall);
  std::printf("ratio remember after recall / after remember (p50): %.2f\n",
              f.after_remember.second.p50 > 0 ? f.after_recall.second.p50 / f.after_remember.second.p50 : 0.0);
  engine.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options = parse_options(argc, argv);
  for (int clients : options.clients) run_clients(options, clients);
  return 0;
}
