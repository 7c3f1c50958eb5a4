// How fast the engine's bus consumers take memory-write events off NATS JetStream in server mode,
// alone and beside HTTP writers. It starts Postgres's test database copy, Redis (both from
// scripts/services.sh), a nats-server of its own (the same program, so that the engine's stream and
// durable consumers start empty), the Qdrant and model stand-ins and the engine with its consumers
// on. For each writer count it publishes --events memory-write events on "mnera.memory.write"
// (distinct 12-word texts in four projects, as another client of the server would) while that many
// keep-alive HTTP clients remember memories into the same four projects, and times the drain: from
// the first publish until the consumer has acknowledged every event (so every event's memory is
// stored). It prints events/s (and remember/s beside it) and asserts nothing.
//
// With --kind cache it publishes cache-check events on "mnera.process.cache" instead (the same
// texts, asked of the recall cache of one of the four projects), each of which leaves one metric
// event in the stream.
//
//   scripts/services.sh run -- build/bench/bench_bus_drain [--events 5000] [--writers 0,8]
//       [--kind write|cache] [--engine PATH]
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/ids.h"
#include "support/nats_observer.h"
#include "support/nats_server.h"
#include "support/pg_test_database.h"
#include "support/qdrant_standin.h"
#include "support/test_servers.h"

namespace {

using namespace mnera;
using namespace mnera::test;
using namespace mnera::bench;

struct Options {
  int events = 5000;
  std::vector<int> writers{0, 8};
  std::string kind = "write";  // "write": memory writes; "cache": cache checks
  std::string engine;
};

Options parse_options(int argc, char** argv) {
  Options o;
  read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--events") {
      o.events = std::max(1, std::stoi(value));
    } else if (flag == "--writers") {
      o.writers = int_list(value);
    } else if (flag == "--kind" && (value == "write" || value == "cache")) {
      o.kind = value;
    } else if (flag == "--engine") {
      o.engine = value;
    } else {
      return false;
    }
    return true;
  });
  return o;
}

// The event of `kind` as another client of the server would publish it, and its subject.
std::pair<std::string, std::string> bus_event(const std::string& kind, TextMaker& maker, int i) {
  MneraEventModel e;
  e.id = uuid4();
  e.source = "bench-publisher";
  e.content = maker.sentence(12);
  e.content_hash = sha256_hex(e.content);
  e.token_count = 16;
  e.timestamp = "2026-03-01T10:00:00+00:00";
  const std::string project = four_projects()[static_cast<std::size_t>(i) % 4];
  if (kind == "cache") {
    e.event_type = "cache_check";
    e.metadata = {{"model", "recall:" + project}, {"context_depth", 1}, {"threshold", 0.85}};
    return {"mnera.process.cache", e.to_json().dump()};
  }
  e.event_type = "memory_write";
  e.metadata = {
      {"memory_type", "fact"}, {"importance", 0.5}, {"tags", nlohmann::ordered_json::array()}, {"project", project}};
  return {"mnera.memory.write", e.to_json().dump()};
}

void run_case(const Options& o, int writers, const std::string& database_template, const std::string& redis_url,
              const std::string& nats_program) {
  std::printf("\n== %d %s events, %d HTTP writers ==\n", o.events, o.kind == "cache" ? "cache-check" : "memory-write",
              writers);
  PgTestDatabase database(database_template);
  NatsServer nats(nats_program);
  QdrantStandin qdrant(/*control=*/false);
  ModelStandin model(bench_standin_options());
  EngineProcessOptions options = bench_engine_options(model, o.engine);
  options.env = {
      {"MNERA_BACKEND", "server"}, {"DATABASE_URL", database.url()}, {"QDRANT_URL", qdrant.base_url()},
      {"REDIS_URL", redis_url},    {"NATS_URL", nats.url()},         {"MNERA_ENGINE_ENABLE_CONSUMERS", "true"},
  };
  EngineProcess engine(options);
  NatsObserver publisher(nats.url());
  // The engine makes the stream and its consumers as it starts.
  for (int i = 0; i < 400 && publisher.unacknowledged("mnera-engine-cache") < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string before = database.query("SELECT count(*) FROM memories");

  std::atomic<bool> stop{false};
  std::atomic<int> remembered{0}, failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      TextMaker maker(static_cast<std::uint64_t>(7000 + w));
      HttpConnection conn(engine.port());
      for (int i = 0; !stop; ++i) {
        HttpReply r = conn.call("POST", "/api/v1/remember", json_headers(),
                                json{{"content", maker.sentence(12)},
                                     {"type", "fact"},
                                     {"project", four_projects()[static_cast<std::size_t>(i) % 4]}}
                                    .dump());
        if (r.status == 200) {
          ++remembered;
        } else {
          ++failed;
        }
      }
    });
  }

  TextMaker maker(42);
  std::vector<std::pair<std::string, std::string>> events;
  events.reserve(static_cast<std::size_t>(o.events));
  for (int i = 0; i < o.events; ++i) events.push_back(bus_event(o.kind, maker, i));
  const int remembered_before = remembered.load();
  const auto start = Clock::now();
  for (const auto& [subject, body] : events) publisher.publish_raw(subject, body);
  const double published_ms = ms_since(start);
  // The events are handled once their consumer has acknowledged every one.
  const std::string durable = o.kind == "cache" ? "mnera-engine-cache" : "mnera-engine-ingest";
  while (publisher.unacknowledged(durable) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double drained_s = ms_since(start) / 1000.0;
  const int remembered_beside = remembered.load() - remembered_before;
  stop = true;
  for (auto& t : threads) t.join();
  const std::string after = database.query("SELECT count(*) FROM memories");

  std::printf("published in %.2f s; drained in %.2f s: %.1f events/s", published_ms / 1000.0, drained_s,
              o.events / drained_s);
  if (writers > 0) {
    std::printf("; beside them %d remembers (%.1f/s, %d failed)", remembered_beside, remembered_beside / drained_s,
                failed.load());
  }
  std::printf("\nmemories stored: %s before, %s after (events and remembers)\n", before.c_str(), after.c_str());
  engine.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options = parse_options(argc, argv);
  auto database = test_database_url();
  auto redis = test_server_url("MNERA_TEST_REDIS_URL");
  auto nats = nats_server_program();
  if (!database || !redis || !nats) {
    std::fprintf(stderr,
                 "needs Postgres and Redis from scripts/services.sh and the nats-server program: "
                 "scripts/services.sh run -- %s\n",
                 argv[0]);
    return 1;
  }
  for (int writers : options.writers) run_case(options, writers, *database, *redis, *nats);
  return 0;
}
