// The engine program in server mode end to end: Postgres, the Qdrant stand-in, Redis and NATS
// with the consumers on, driven over HTTP and over the bus.
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/ids.h"
#include "core/config.h"
#include "core/models.h"
#include "memory_cache/redis_cache.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/nats_observer.h"
#include "support/nats_server.h"
#include "support/pg_test_database.h"
#include "support/process.h"
#include "support/qdrant_standin.h"
#include "support/redis_server.h"
#include "support/test_servers.h"
#include "transfer/archive_test_util.h"
#include "vectors/qdrant_store.h"

namespace mnera::test {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;

Headers agent(const std::string& id) {
  Headers headers;
  headers.set("x-agent-id", id);
  return headers;
}

// Publishes one raw body through JetStream (as any other client of the server would).
void publish_raw(const std::string& url, const std::string& subject, const std::string& body) {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, url.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
  EXPECT_EQ(js_Publish(nullptr, js, subject.c_str(), body.data(), static_cast<int>(body.size()), nullptr, nullptr),
            NATS_OK);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
}

class ServerModeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    MNERA_REQUIRE_TEST_DATABASE(database_url);
    MNERA_REQUIRE_TEST_SERVER(redis_url, "MNERA_TEST_REDIS_URL");
    MNERA_REQUIRE_NATS_SERVER(nats);
    nats_ = std::move(nats);
    redis_url_ = redis_url;
    database_ = std::make_unique<PgTestDatabase>(database_url);
    qdrant_ = std::make_unique<QdrantStandin>();
    model_ = std::make_unique<ModelStandin>();
  }

  // `redis_url`: another Redis server than the shared one.
  std::unique_ptr<EngineProcess> start_engine(bool consumers, std::optional<std::string> redis_url = std::nullopt) {
    EngineProcessOptions options;
    options.tollvex_endpoint_file = model_->endpoint_file();
    options.env = {
        {"MNERA_BACKEND", "server"},
        {"DATABASE_URL", database_->url()},
        {"QDRANT_URL", qdrant_->base_url()},
        {"REDIS_URL", redis_url.value_or(redis_url_)},
        {"NATS_URL", nats_->url()},
        {"MNERA_ENGINE_ENABLE_CONSUMERS", consumers ? "true" : "false"},
        {"CONSUMER_POLL_TIMEOUT_SECONDS", "0.2"},
    };
    return std::make_unique<EngineProcess>(std::move(options));
  }

  std::shared_ptr<MneraEngineSettings> qdrant_settings() const {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->qdrant_url = qdrant_->base_url();
    return settings;
  }

  std::unique_ptr<PgTestDatabase> database_;
  std::unique_ptr<NatsServer> nats_;
  std::unique_ptr<QdrantStandin> qdrant_;
  std::unique_ptr<ModelStandin> model_;
  std::string redis_url_;
};

TEST_F(ServerModeEngine, RemembersRecallsSharesAndExportsWithEveryServiceHealthy) {
  auto engine = start_engine(true);
  const auto port = engine->port();

  auto status = http_call(port, "GET", "/api/v1/status");
  ASSERT_EQ(status.status, 200) << status.body;
  auto s = status.ordered_json();
  std::vector<std::string> names;
  for (auto& [name, health] : s["services"].items()) {
    names.push_back(name);
    EXPECT_EQ(health["healthy"], true) << name << ": " << health.dump();
    EXPECT_TRUE(health["latency_ms"].is_number_integer()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"postgres", "redis", "qdrant", "nats", "tollvex"}));
  EXPECT_EQ(s["healthy"], true);

  auto remembered =
      post_json(port, "/api/v1/remember",
                {{"content", "Server mode keeps memories in Postgres"}, {"type", "fact"}, {"project", "e2e-project"}},
                agent("agent-a"));
  ASSERT_EQ(remembered.status, 200) << remembered.body;
  std::string memory_id = remembered.json()["id"];
  ASSERT_TRUE(is_uuid(memory_id));
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories"), "1");
  // The write path put a copy and the recent entry into Redis.
  RedisMemoryCache redis([&] {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->redis_url = redis_url_;
    return settings;
  }());
  std::string project_id = database_->query("SELECT project_id::text FROM memories");
  EXPECT_TRUE(run_sync(redis.command({"EXISTS", "mnera:memory:" + project_id + ":" + memory_id})) == "1");
  EXPECT_EQ(run_sync(redis.command({"ZSCORE", "mnera:recent:" + project_id, memory_id})).has_value(), true);

  auto recalled = post_json(port, "/api/v1/recall", {{"query", "where are memories kept in server mode"}});
  ASSERT_EQ(recalled.status, 200) << recalled.body;
  auto r = recalled.json();
  ASSERT_FALSE(r["memories"].empty()) << recalled.body;
  EXPECT_EQ(r["memories"][0]["content"], "Server mode keeps memories in Postgres");
  EXPECT_EQ(r["retrieval_mode"], "semantic");

  auto shared =
      post_json(port, "/api/v1/share", {{"memory_id", memory_id}, {"target_agents", {"agent-b"}}}, agent("agent-a"));
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.json(), json({{"success", true}, {"shared_with", {"agent-b"}}}));
  auto delivered = post_json(port, "/api/v1/recall", {{"query", "something else entirely"}}, agent("agent-b"));
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  ASSERT_FALSE(delivered.json()["memories"].empty());
  EXPECT_EQ(delivered.json()["memories"][0]["content"], "Server mode keeps memories in Postgres");

  auto exported = post_json(port, "/api/v1/export", json::object());
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.header("content-type"), std::optional<std::string>("application/x-mnerapack"));
  EXPECT_GT(exported.body.size(), 100u);

  // Observe de-duplication lives in Redis: a second engine on the same servers sees the first's
  // marker.
  json observation = {{"project", "e2e-project"}, {"content", "observed once across engines " + uuid4()}};
  EXPECT_EQ(post_json(port, "/api/v1/observe", observation).json()["status"], "ok");
  auto second = start_engine(false);
  EXPECT_EQ(post_json(second->port(), "/api/v1/observe", observation).json()["status"], "deduped");
  auto second_status = http_call(second->port(), "GET", "/api/v1/status").json();
  EXPECT_EQ(second_status["services"]["nats"],
            json({{"healthy", false}, {"latency_ms", nullptr}, {"error", "Consumers disabled"}}));
  EXPECT_EQ(second->stop().ok(), true);

  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// A relay's fact and the update that replaces it: twelve words of its own make the two close enough
// for the conflict check (and every other relay's far from them), and the update's "switched"
// marks it as superseding.
std::string relay_name(int relay) {
  std::uint64_t x = static_cast<std::uint64_t>(relay + 1) * 2654435761u % (1ull << 32);
  std::string name;
  for (int word = 0; word < 12; ++word) {
    name += ' ';
    for (int letter = 0; letter < 7; ++letter) {
      x = (x * 1103515245u + 12345u) % (1ull << 31);
      name += static_cast<char>('a' + (x >> 16) % 26);
    }
  }
  return "Relay" + name;
}
std::string relay_fact(int relay) { return relay_name(relay) + " listens on port " + std::to_string(7000 + relay); }
std::string relay_update(int relay) { return relay_name(relay) + " switched to port " + std::to_string(7001 + relay); }

json write_event(const std::string& text, const std::string& project) {
  return {{"id", uuid4()},
          {"source", "other-client"},
          {"event_type", "memory_write"},
          {"content", text},
          {"content_hash", sha256_hex(text)},
          {"token_count", 12},
          {"timestamp", "2026-03-01T10:00:00+00:00"},
          {"metadata", {{"memory_type", "fact"}, {"project", project}}}};
}

// Facts and their updates queued on the bus while no engine runs reach the engine in a few large
// batches; each update still finds the fact it replaces and archives it, as when they come one by
// one: events of one project are applied in the order of the stream.
TEST_F(ServerModeEngine, AQueuedBurstOfFactsAndTheirUpdatesSupersedesEveryOldFact) {
  constexpr int RELAYS = 100;
  // A first start makes the stream and the durable consumers.
  start_engine(true)->stop();
  for (int r = 0; r < RELAYS; ++r) {
    publish_raw(nats_->url(), "mnera.memory.write",
                write_event(relay_fact(r), "relays-" + std::to_string(r % 4)).dump());
  }
  for (int r = 0; r < RELAYS; ++r) {
    publish_raw(nats_->url(), "mnera.memory.write",
                write_event(relay_update(r), "relays-" + std::to_string(r % 4)).dump());
  }
  auto engine = start_engine(true);
  // An event is acknowledged once its write ended, the archiving of what it supersedes included.
  NatsObserver observer(nats_->url());
  ASSERT_TRUE(wait_until([&] { return observer.unacknowledged("mnera-engine-ingest") == 0; }, std::chrono::seconds(120),
                         std::chrono::milliseconds(50)))
      << engine->stderr_text();
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories"), std::to_string(2 * RELAYS));
  // Every old fact is archived, superseded by its own update, and every update is live.
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories o JOIN memories n ON n.supersedes = o.id "
                             "WHERE o.is_archived AND NOT n.is_archived AND o.content LIKE '% listens on port %' "
                             "AND n.content LIKE '% switched to port %' "
                             "AND split_part(o.content, ' listens', 1) = split_part(n.content, ' switched', 1)"),
            std::to_string(RELAYS));
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories WHERE is_archived"), std::to_string(RELAYS));
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// A stop while a backlog drains lets the writes under way end and acknowledges each of them:
// every stored memory's event is acknowledged, every other one stays in the stream for the next
// start, which stores exactly the rest.
TEST_F(ServerModeEngine, AStopDuringADrainLeavesNoStoredEventUnacknowledged) {
  constexpr int EVENTS = 1500;
  start_engine(true)->stop();
  NatsObserver observer(nats_->url());
  for (int i = 0; i < EVENTS; ++i) {
    observer.publish_raw("mnera.memory.write", write_event(relay_fact(i), "drain-" + std::to_string(i % 4)).dump());
  }
  auto engine = start_engine(true);
  ASSERT_TRUE(wait_until([&] { return std::stoi(database_->query("SELECT count(*) FROM memories")) >= 100; },
                         std::chrono::seconds(60), std::chrono::milliseconds(10)))
      << engine->stderr_text();
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
  const int stored = std::stoi(database_->query("SELECT count(*) FROM memories"));
  const auto left = observer.unacknowledged("mnera-engine-ingest");
  EXPECT_EQ(stored + left, EVENTS) << stored << " stored";

  engine = start_engine(true);
  ASSERT_TRUE(wait_until([&] { return observer.unacknowledged("mnera-engine-ingest") == 0; }, std::chrono::seconds(120),
                         std::chrono::milliseconds(50)))
      << engine->stderr_text();
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories"), std::to_string(EVENTS));
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// An event delivered again after its memory was stored (an engine stopped before its
// acknowledgement reached the server) changes nothing: the memory, superseded in between, stays
// archived. The same text written again over HTTP restores it.
TEST_F(ServerModeEngine, AnEventDeliveredAgainLeavesItsSupersededMemoryArchived) {
  auto engine = start_engine(true);
  NatsObserver observer(nats_->url());
  const json event = write_event(relay_fact(1), "redelivered");
  auto delivered_once = [&](std::int64_t deliveries) {
    return wait_until(
        [&] {
          return observer.deliveries("mnera-engine-ingest") >= deliveries &&
                 observer.unacknowledged("mnera-engine-ingest") == 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
  };
  publish_raw(nats_->url(), "mnera.memory.write", event.dump());
  ASSERT_TRUE(delivered_once(1)) << engine->stderr_text();
  const std::string fact_id = database_->query("SELECT id::text FROM memories");
  ASSERT_FALSE(fact_id.empty());

  expect_json(post_json(engine->port(), "/api/v1/remember",
                        {{"content", relay_update(1)}, {"type", "fact"}, {"project", "redelivered"}}),
              200, "remember");
  ASSERT_EQ(database_->query("SELECT is_archived FROM memories WHERE id::text = '" + fact_id + "'"), "t");

  // The same message again, as the server hands it over once more.
  publish_raw(nats_->url(), "mnera.memory.write", event.dump());
  ASSERT_TRUE(delivered_once(2)) << engine->stderr_text();
  EXPECT_EQ(database_->query("SELECT is_archived FROM memories WHERE id::text = '" + fact_id + "'"), "t");
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories"), "2");

  json again = expect_json(post_json(engine->port(), "/api/v1/remember",
                                     {{"content", relay_fact(1)}, {"type", "fact"}, {"project", "redelivered"}}),
                           200, "remember");
  EXPECT_EQ(again["id"], fact_id);
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(database_->query("SELECT is_archived FROM memories WHERE id::text = '" + fact_id + "'"), "f");
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

TEST_F(ServerModeEngine, AMemoryWriteOnTheBusIsStoredUnderItsResolvedProject) {
  auto engine = start_engine(true);
  json event = {{"id", uuid4()},
                {"source", "other-client"},
                {"event_type", "memory_write"},
                {"content", "Events from other clients reach Postgres"},
                {"content_hash", sha256_hex("Events from other clients reach Postgres")},
                {"token_count", 7},
                {"timestamp", "2026-03-01T10:00:00+00:00"},
                {"metadata", {{"memory_type", "fact"}, {"project", "bus-project"}}}};
  publish_raw(nats_->url(), "mnera.memory.write", event.dump());
  bool stored = wait_until([&] { return database_->query("SELECT count(*) FROM memories") == "1"; },
                           std::chrono::seconds(60), std::chrono::milliseconds(50));
  ASSERT_TRUE(stored) << engine->stderr_text();
  std::string project_id = database_->query("SELECT project_id::text FROM memories");
  EXPECT_EQ(database_->query("SELECT name FROM projects WHERE id::text = '" + project_id + "'"), "bus-project");

  // Without a project the event lands in the default project.
  event["id"] = uuid4();
  event["content"] = "No project given";
  event["content_hash"] = sha256_hex("No project given");
  event["metadata"].erase("project");
  publish_raw(nats_->url(), "mnera.memory.write", event.dump());
  stored = wait_until([&] { return database_->query("SELECT count(*) FROM memories") == "2"; },
                      std::chrono::seconds(60), std::chrono::milliseconds(50));
  ASSERT_TRUE(stored) << engine->stderr_text();
  EXPECT_EQ(database_->query("SELECT project_id::text FROM memories WHERE content = 'No project given'"),
            std::string(DEFAULT_PROJECT_ID));
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// A memory that arrives over the bus drops the cached recall answers as a route's write does: the
// next recall of a question answered before sees the new memory at once, not after the cached
// answer expires.
TEST_F(ServerModeEngine, AMemoryWrittenOverTheBusIsSeenByTheNextRecallOfACachedQuestion) {
  auto engine = start_engine(true);
  const auto port = engine->port();
  const json question = {{"query", "which port does staging listen on"}};
  expect_json(post_json(port, "/api/v1/remember", {{"content", "Staging listens on port 8080"}, {"type", "fact"}}), 200,
              "remember");
  json first = expect_json(post_json(port, "/api/v1/recall", question), 200, "recall");
  ASSERT_EQ(first["memories"].size(), 1u) << first.dump();
  // The answer is cached once its row is there (a write that follows the answer).
  ASSERT_TRUE(wait_until([&] { return database_->query("SELECT count(*) FROM semantic_cache") == "1"; },
                         std::chrono::seconds(60), std::chrono::milliseconds(20)));

  const std::string text = "Staging moved to port 9090 for the proxy";
  json event = {{"id", uuid4()},
                {"source", "other-client"},
                {"event_type", "memory_write"},
                {"content", text},
                {"content_hash", sha256_hex(text)},
                {"token_count", 8},
                {"timestamp", "2026-03-01T10:00:00+00:00"},
                {"metadata", {{"memory_type", "fact"}}}};
  publish_raw(nats_->url(), "mnera.memory.write", event.dump());
  ASSERT_TRUE(wait_until([&] { return database_->query("SELECT count(*) FROM memories") == "2"; },
                         std::chrono::seconds(60), std::chrono::milliseconds(20)))
      << engine->stderr_text();

  // The write has finished once the bus relays it; the recall then must not answer from the cache.
  json second;
  bool seen = wait_until(
      [&] {
        second = expect_json(post_json(port, "/api/v1/recall", question), 200, "recall");
        for (const auto& memory : second["memories"]) {
          if (memory["content"] == text) return true;
        }
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  EXPECT_TRUE(seen) << second.dump();
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// Postgres would keep a text only up to its first U+0000 (its driver takes C strings), so in
// server mode every request text holding one is refused, naming the member, and nothing is stored.
TEST_F(ServerModeEngine, TextHoldingNulIsRefusedNamingTheMemberAndNothingIsStored) {
  auto engine = start_engine(false);
  const auto port = engine->port();
  json stored = expect_json(post_json(port, "/api/v1/remember", {{"content", "A memory to share"}, {"type", "fact"}}),
                            200, "remember");
  const std::string memory_id = stored["id"];

  struct Case {
    std::string target;
    json body;
    json loc;
  };
  const std::vector<Case> cases = {
      {"/api/v1/remember", {{"content", "public part\0 hidden tail"s}, {"type", "fact"}}, {"body", "content"}},
      {"/api/v1/remember",
       {{"content", "A project name with NUL"}, {"type", "fact"}, {"project", "alpha\0beta"s}},
       {"body", "project"}},
      {"/api/v1/remember",
       {{"content", "A tag with NUL"}, {"type", "fact"}, {"tags", {"fine", "bad\0tag"s}}},
       {"body", "tags", 1}},
      {"/api/v1/remember-execution",
       {{"status", "pass"}, {"summary", "Ran the suite"}, {"target_files", {"a.cc", "b\0.cc"s}}},
       {"body", "target_files", 1}},
      {"/api/v1/observe", {{"content", "observed\0 tail"s}}, {"body", "content"}},
      {"/api/v1/share", {{"memory_id", memory_id}, {"target_agents", {"agent\0b"s}}}, {"body", "target_agents", 0}},
      {"/api/v1/session/lease", {{"session_id", "s1"}, {"project", "alpha\0beta"s}}, {"body", "project"}},
      {"/api/v1/recall", {{"query", "hidden\0 tail"s}}, {"body", "query"}},
  };
  for (const auto& c : cases) {
    HttpReply reply = post_json(port, c.target, c.body);
    ASSERT_EQ(reply.status, 422) << c.target << " " << c.body.dump() << ": " << reply.body;
    json detail = reply.json()["detail"];
    ASSERT_TRUE(detail.is_array() && detail.size() == 1) << reply.body;
    EXPECT_EQ(detail[0]["loc"], c.loc) << c.target << ": " << reply.body;
    EXPECT_EQ(detail[0]["type"], "value_error") << reply.body;
  }
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories"), "1");
  EXPECT_EQ(database_->query("SELECT count(*) FROM projects WHERE name LIKE 'alpha%'"), "0");
  EXPECT_EQ(database_->query("SELECT count(*) FROM memory_shares"), "0");

  // An archive line holding U+0000 becomes that line's error; the other lines are imported.
  auto line = [](const std::string& id, const std::string& content) {
    StoredMemoryRecord m;
    m.id = id;
    m.content = content;
    m.content_hash = sha256_hex(content);
    m.memory_type = "fact";
    m.source_agent = "archive";
    m.project_id = DEFAULT_PROJECT_ID;
    m.embedding_id = id;
    m.created_at = "2026-03-01T10:00:00Z";
    m.updated_at = m.created_at;
    return m.to_json().dump() + "\n";
  };
  const std::string memories = line("aaaaaaaa-0000-4000-8000-000000000001", "archived public part\0 hidden tail"s) +
                               line("aaaaaaaa-0000-4000-8000-000000000002", "An archived memory without NUL");
  const std::string projects =
      json({{"id", "bbbbbbbb-0000-4000-8000-000000000001"}, {"name", "alpha\0beta"s}, {"path", nullptr}}).dump() + "\n";
  const std::string checksums = sha256_hex(memories) + "  memories.jsonl\n" + sha256_hex(projects) +
                                "  projects.jsonl\n" + sha256_hex("") + "  audit_runs.jsonl\n";
  const std::string manifest =
      R"({"schema_version":"1.0.0","mnera_version":"0.3.1","created_at":"2026-01-01T00:00:00Z",)"
      R"("source":{"host":"h","postgres_version":"unknown","exporter":"cli"},"scope":{},"counts":{},"encryption":null})";
  const std::string archive = make_tar({{"mnerapack/manifest.json", manifest},
                                        {"mnerapack/memories.jsonl", memories},
                                        {"mnerapack/projects.jsonl", projects},
                                        {"mnerapack/checksums.sha256", checksums}});
  for (const char* mode : {"?dry_run=true", "?dry_run=false"}) {
    json result = expect_json(post_archive(port, "/api/v1/import"s + mode, archive, "nul.mnerapack"), 200, mode);
    ASSERT_EQ(result["errors"].size(), 2u) << result.dump();
    EXPECT_EQ(result["errors"][0].get<std::string>().rfind("project parse error: ", 0), 0u) << result.dump();
    EXPECT_NE(result["errors"][0].get<std::string>().find("name: "), std::string::npos) << result.dump();
    EXPECT_EQ(result["errors"][1].get<std::string>().rfind("memory parse error: ", 0), 0u) << result.dump();
    EXPECT_NE(result["errors"][1].get<std::string>().find("content: "), std::string::npos) << result.dump();
    EXPECT_EQ(result["inserted"]["memories"], 1) << mode;
    EXPECT_EQ(result["inserted"]["projects"], 0) << mode;
  }
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories"), "2");
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories WHERE content LIKE 'archived public part%'"), "0");
  EXPECT_EQ(database_->query("SELECT count(*) FROM projects WHERE name LIKE 'alpha%'"), "0");
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// The cache entries come after the memory is stored: a cache that is down costs them, never the
// answer of a write that was stored. The outage is logged once, and its end once.
TEST_F(ServerModeEngine, RemembersAreStoredAndAnsweredWhileTheCacheIsDown) {
  MNERA_REQUIRE_REDIS_SERVER(redis);
  auto engine = start_engine(false, redis->url());
  const auto port = engine->port();
  auto remember = [&](const std::string& text) {
    return post_json(port, "/api/v1/remember", {{"content", text}, {"type", "fact"}});
  };
  auto outage_logs = [&] {
    const std::string log = engine->stderr_text();
    std::size_t count = 0;
    for (auto at = log.find("The memory cache cannot be written"); at != std::string::npos;
         at = log.find("The memory cache cannot be written", at + 1)) {
      ++count;
    }
    return count;
  };
  // The engine's log reaches us through a pipe, possibly after the answer: wait (bounded) for the
  // outage's line before counting.
  auto outage_logs_reach = [&](std::size_t expected) {
    wait_until([&] { return outage_logs() >= expected; }, std::chrono::seconds(60));
    return outage_logs();
  };
  auto cached = [&](const std::string& memory_id) {
    RedisMemoryCache cache([&] {
      auto settings = std::make_shared<MneraEngineSettings>();
      settings->redis_url = redis->url();
      return settings;
    }());
    return run_sync(cache.command({"EXISTS", "mnera:memory:" + std::string(DEFAULT_PROJECT_ID) + ":" + memory_id})) ==
           "1";
  };

  json first = expect_json(remember("Written while the cache is up"), 200, "remember");
  EXPECT_TRUE(cached(first["id"]));

  redis->stop();
  for (const char* text : {"Written while the cache is down", "Also written while it is down"}) {
    HttpReply reply = remember(text);
    ASSERT_EQ(reply.status, 200) << reply.body << engine->stderr_text();
    EXPECT_EQ(reply.json()["duplicate"], false);
    EXPECT_EQ(database_->query("SELECT count(*) FROM memories WHERE id::text = '" +
                               reply.json()["id"].get<std::string>() + "'"),
              "1");
  }
  EXPECT_EQ(outage_logs_reach(1), 1u) << engine->stderr_text();

  redis->start();
  json back = expect_json(remember("Written once the cache is back"), 200, "remember");
  EXPECT_TRUE(cached(back["id"]));
  EXPECT_TRUE(
      wait_until([&] { return engine->stderr_text().find("The memory cache takes writes again") != std::string::npos; },
                 std::chrono::seconds(60)))
      << engine->stderr_text();

  redis->stop();
  EXPECT_EQ(remember("Written in a second outage").status, 200);
  EXPECT_EQ(outage_logs_reach(2), 2u) << engine->stderr_text();
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories"), "5");
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// Every engine on the same Qdrant sweeps it once it listens; a vector written moments ago may belong
// to another engine's write whose row is still on its way, so only old vectors without rows go.
TEST_F(ServerModeEngine, StartUpSweepLeavesVectorsWrittenWithinTheGraceAlone) {
  const std::string in_flight = "cccccccc-0000-4000-8000-000000000001";
  const std::string in_flight_cache = "cccccccc-0000-4000-8000-000000000002";
  const std::string left_behind = "cccccccc-0000-4000-8000-000000000003";
  const std::string left_by_older_engine = "cccccccc-0000-4000-8000-000000000004";
  auto axis = [](std::size_t i) {
    std::vector<float> v(EMBED_DIMS, 0.0f);
    v[i] = 1.0f;
    return v;
  };
  QdrantMemoryStore shared(qdrant_settings());
  // Another engine between its vector write and its row write, for a memory and a recall answer.
  run_sync(shared.upsert_memory_embedding(in_flight, axis(1), {{"created_at", "2026-03-01T10:00:00+00:00"}}));
  run_sync(shared.upsert_cache_embedding(in_flight_cache, axis(2), json::object()));
  // An engine stopped between the two writes an hour ago, and one of an older build (no write
  // time; created long ago).
  const double hour_ago =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
  json points = json::array();
  points.push_back({{"id", left_behind}, {"vector", axis(3)}, {"payload", {{"written_at_ts", hour_ago}}}});
  points.push_back(
      {{"id", left_by_older_engine}, {"vector", axis(4)}, {"payload", {{"created_at", "2026-03-01T10:00:00+00:00"}}}});
  qdrant_->api("PUT", "/collections/mnera_memories/points?wait=true", {{"points", points}});

  auto engine = start_engine(false);
  // The sweep runs once the engine listens.
  std::vector<std::string> memory_ids;
  wait_until(
      [&] {
        memory_ids = run_sync(shared.memory_vector_ids());
        return memory_ids.size() == 1;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  EXPECT_EQ(memory_ids, std::vector<std::string>{in_flight});
  EXPECT_EQ(run_sync(shared.cache_vector_ids()), std::vector<std::string>{in_flight_cache});
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// Postgres cannot be reached: writes and recalls answer 503 naming the store and what to do, with
// no secret of the URL, and the status says so plainly, with the store's figures unknown.
TEST(ServerModeStoreDown, WritesAndRecallsAnswer503AndTheStatusShowsUnknownFigures) {
  QdrantStandin qdrant;
  ModelStandin model;
  EngineProcessOptions options;
  options.tollvex_endpoint_file = model.endpoint_file();
  options.env = {
      {"MNERA_BACKEND", "server"},
      {"DATABASE_URL", "postgresql://agent:s3cret@127.0.0.1:1/mnera"},
      {"QDRANT_URL", qdrant.base_url()},
      {"REDIS_URL", "redis://127.0.0.1:1/0"},
      {"MNERA_ENGINE_ENABLE_CONSUMERS", "false"},
  };
  EngineProcess engine(options);
  const std::string unavailable = "memory store unavailable: cannot reach Postgres at 127.0.0.1:1 (";

  struct Call {
    const char* path;
    json body;
  };
  const std::vector<Call> calls = {
      {"/api/v1/remember", {{"content", "Deploys go through staging"}, {"type", "decision"}}},
      {"/api/v1/recall", {{"query", "how do we deploy"}}},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.path);
    auto reply = post_json(engine.port(), call.path, call.body);
    EXPECT_EQ(reply.status, 503) << reply.body;
    ASSERT_TRUE(reply.json().contains("detail")) << reply.body;
    const std::string detail = reply.json()["detail"];
    EXPECT_EQ(detail.rfind(unavailable, 0), 0u) << detail;
    EXPECT_EQ(detail.find("s3cret"), std::string::npos) << detail;
  }

  auto status = http_call(engine.port(), "GET", "/api/v1/status");
  ASSERT_EQ(status.status, 200) << status.body;
  auto s = status.json();
  EXPECT_EQ(s["healthy"], false);
  EXPECT_EQ(s["services"]["postgres"]["healthy"], false);
  const std::string cause = s["services"]["postgres"]["error"];
  EXPECT_EQ(cause.rfind(unavailable, 0), 0u) << cause;
  for (const char* figure : {"memory_count", "archived_memory_count", "cache_entry_count", "cache_hit_rate",
                             "project_count", "agent_count"}) {
    EXPECT_TRUE(s["stats"][figure].is_null()) << figure << ": " << s["stats"].dump();
  }
  EXPECT_EQ(s["stats"]["qdrant_vector_count"], 0);
  EXPECT_EQ(status.body.find("s3cret"), std::string::npos) << status.body;
  EXPECT_TRUE(engine.stop().ok()) << engine.stderr_text();
}

}  // namespace
}  // namespace mnera::test
