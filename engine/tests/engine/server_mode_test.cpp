// The engine program in server mode end to end: Postgres, the Qdrant stand-in, Redis and NATS
// with the consumers on, driven over HTTP and over the bus.
#include <gtest/gtest.h>

#include <nats/nats.h>

#include "cache/redis_cache.h"
#include "common/ids.h"
#include "core/config.h"
#include "core/models.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/nats_server.h"
#include "support/pg_test_database.h"
#include "support/process.h"
#include "support/qdrant_standin.h"
#include "support/test_servers.h"

namespace mnera::test {
namespace {

using json = nlohmann::json;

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

  std::unique_ptr<EngineProcess> start_engine(bool consumers) {
    EngineProcessOptions options;
    options.tollvex_endpoint_file = model_->endpoint_file();
    options.env = {
        {"MNERA_BACKEND", "server"},
        {"DATABASE_URL", database_->url()},
        {"QDRANT_URL", qdrant_->base_url()},
        {"REDIS_URL", redis_url_},
        {"NATS_URL", nats_->url()},
        {"MNERA_ENGINE_ENABLE_CONSUMERS", consumers ? "true" : "false"},
        {"CONSUMER_POLL_TIMEOUT_SECONDS", "0.2"},
    };
    return std::make_unique<EngineProcess>(std::move(options));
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

  auto remembered = post_json(port, "/api/v1/remember",
                              {{"content", "Server mode keeps memories in Postgres"}, {"type", "fact"},
                               {"project", "e2e-project"}},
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

  auto shared = post_json(port, "/api/v1/share", {{"memory_id", memory_id}, {"target_agents", {"agent-b"}}},
                          agent("agent-a"));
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
  EXPECT_EQ(second_status["services"]["nats"], json({{"healthy", false}, {"latency_ms", nullptr},
                                                     {"error", "Consumers disabled"}}));
  EXPECT_EQ(second->stop().ok(), true);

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
                           std::chrono::seconds(20), std::chrono::milliseconds(50));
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
                      std::chrono::seconds(20), std::chrono::milliseconds(50));
  ASSERT_TRUE(stored) << engine->stderr_text();
  EXPECT_EQ(database_->query("SELECT project_id::text FROM memories WHERE content = 'No project given'"),
            std::string(DEFAULT_PROJECT_ID));
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

}  // namespace
}  // namespace mnera::test
