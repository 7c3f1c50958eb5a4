// The session lease routes over real sockets: validation answers, the lease life cycle with its
// quiet period on a hand-driven clock, and the live events seen by a WebSocket client.
#include <gtest/gtest.h>

#include <atomic>

#include "api/http/application.h"
#include "api/http/event_broadcaster.h"
#include "api/routes/routes.h"
#include "sessions/session_leases.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

using json = nlohmann::json;

// The session routes served on an ephemeral port, with a lease store on a clock the test moves.
class SessionRoutes : public ::testing::Test {
 protected:
  SessionRoutes() {
    auto clock = clock_us_;
    deps_.session_leases =
        std::make_shared<SessionLeaseStore>(SESSION_LEASE_DEFAULT_TTL_SECONDS, SESSION_LEASE_ENDED_RETENTION_SECONDS,
                                            [clock] { return Instant(std::chrono::microseconds(clock->load())); });
    deps_.broadcaster = std::make_shared<EventBroadcaster>();
    Router router;
    register_session_routes(router, deps_);
    auto app = std::make_shared<Application>(
        std::move(router), AccessPolicy(std::nullopt, AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1"));
    server_ = std::make_unique<TestServer>(app, deps_.broadcaster);
  }

  void advance(std::chrono::seconds by) { *clock_us_ += std::chrono::microseconds(by).count(); }

  HttpReply post(const std::string& path, const json& body) { return post_json(server_->port(), path, body); }
  HttpReply get(const std::string& target) { return http_call(server_->port(), "GET", target); }

  std::size_t subscribers() {
    return server_->on_loop([&] { return deps_.broadcaster->subscriber_count(); });
  }

  TempDir dir_;
  std::string project_ = dir_.file("repo");
  std::shared_ptr<std::atomic<std::int64_t>> clock_us_ =
      std::make_shared<std::atomic<std::int64_t>>(parse_iso("2026-03-01T10:00:00Z").time_since_epoch().count());
  SessionRouteDeps deps_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(SessionRoutes, InvalidBodiesAndQueriesAreRefusedWith422) {
  struct Case {
    std::string method;
    std::string target;
    json body;
    json loc;
    std::string type;
  };
  const json lease = {{"project", project_}, {"session_id", "s1"}};
  auto with = [&](const char* key, json value) {
    json body = lease;
    body[key] = std::move(value);
    return body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/session/lease", with("ttl_seconds", 20), {"body", "ttl_seconds"}, "greater_than_equal"},
      {"POST", "/api/v1/session/lease", with("ttl_seconds", 90000), {"body", "ttl_seconds"}, "less_than_equal"},
      {"POST", "/api/v1/session/heartbeat", with("ttl_seconds", 20), {"body", "ttl_seconds"}, "greater_than_equal"},
      {"POST", "/api/v1/session/end", with("ttl_seconds", 90000), {"body", "ttl_seconds"}, "less_than_equal"},
      {"POST", "/api/v1/session/lease", {{"session_id", "s1"}}, {"body", "project"}, "missing"},
      {"POST", "/api/v1/session/end", {{"project", project_}}, {"body", "session_id"}, "missing"},
      {"POST", "/api/v1/session/lease", with("agent_type", 5), {"body", "agent_type"}, "string_type"},
      {"GET", "/api/v1/session/active", nullptr, {"query", "project"}, "missing"},
      {"GET",
       "/api/v1/session/active?project=x&quiet_seconds=-1",
       nullptr,
       {"query", "quiet_seconds"},
       "greater_than_equal"},
      {"GET",
       "/api/v1/session/active?project=x&quiet_seconds=86401",
       nullptr,
       {"query", "quiet_seconds"},
       "less_than_equal"},
      {"GET",
       "/api/v1/session/active?project=x&quiet_seconds=soon",
       nullptr,
       {"query", "quiet_seconds"},
       "int_parsing"},
  };
  for (const auto& c : cases) {
    auto reply = c.method == "GET" ? get(c.target) : post(c.target, c.body);
    ASSERT_EQ(reply.status, 422) << c.target << " " << c.body.dump() << ": " << reply.body;
    auto detail = reply.json()["detail"];
    ASSERT_EQ(detail.size(), 1u) << reply.body;
    EXPECT_EQ(detail[0]["loc"], c.loc) << reply.body;
    EXPECT_EQ(detail[0]["type"], c.type) << reply.body;
  }
  // Nothing was taken by the refused requests.
  EXPECT_EQ(server_->on_loop([&] { return deps_.session_leases->size(); }), 0u);
  // The bounds themselves are accepted.
  EXPECT_EQ(post("/api/v1/session/lease", with("ttl_seconds", 30)).status, 200);
  EXPECT_EQ(post("/api/v1/session/lease", with("ttl_seconds", 86400)).status, 200);
}

TEST_F(SessionRoutes, LeaseLifeCycleWithQuietPeriodAndLiveEvents) {
  WsClient events(server_->port());
  ASSERT_TRUE(wait_until([&] { return subscribers() == 1; }, std::chrono::seconds(10)));
  auto next_event = [&] {
    auto text = events.read_text();
    EXPECT_TRUE(text) << "no live event";
    return text ? json::parse(*text) : json();
  };
  const std::string key = normalize_project_path(project_);

  // Take a lease with the default agent type.
  auto taken = post("/api/v1/session/lease", {{"project", project_ + "/"}, {"session_id", "s1"}, {"ttl_seconds", 30}});
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body,
            R"({"project":")" + key +
                R"(","session_id":"s1","agent_type":"codex",)"
                R"("started_at":"2026-03-01T10:00:00+00:00","last_heartbeat_at":"2026-03-01T10:00:00+00:00",)"
                R"("expires_at":"2026-03-01T10:00:30+00:00","ended_at":null,"active":true})");
  auto event = next_event();
  EXPECT_EQ(event["event_type"], "session_lease");
  EXPECT_EQ(event["payload"], taken.json());
  EXPECT_TRUE(event["timestamp"].get<std::string>().ends_with("+00:00"));

  advance(std::chrono::seconds(10));
  auto renewed = post("/api/v1/session/heartbeat",
                      {{"project", project_}, {"session_id", "s1"}, {"agent_type", ""}, {"ttl_seconds", 30}});
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.json()["agent_type"], "codex");
  EXPECT_EQ(renewed.json()["expires_at"], "2026-03-01T10:00:40+00:00");
  event = next_event();
  EXPECT_EQ(event["event_type"], "session_heartbeat");
  EXPECT_EQ(event["payload"], renewed.json());

  auto active = get("/api/v1/session/active?project=" + project_).json();
  EXPECT_EQ(active["project"], project_);  // as given
  EXPECT_EQ(active["active"], true);
  EXPECT_EQ(active["quiet_seconds"], 0);
  ASSERT_EQ(active["leases"].size(), 1u);
  EXPECT_EQ(active["leases"][0]["session_id"], "s1");
  EXPECT_EQ(active["recently_ended"], json::array());

  // The lease lapses at 10:00:40; at 10:01:40 it ended 60 s ago.
  advance(std::chrono::seconds(90));
  active = get("/api/v1/session/active?project=" + project_).json();
  EXPECT_EQ(active["active"], false);
  EXPECT_EQ(active["leases"], json::array());
  active = get("/api/v1/session/active?project=" + project_ + "&quiet_seconds=120").json();
  EXPECT_EQ(active["active"], true);
  EXPECT_EQ(active["quiet_seconds"], 120);
  ASSERT_EQ(active["recently_ended"].size(), 1u);
  EXPECT_EQ(active["recently_ended"][0]["ended_at"], "2026-03-01T10:00:40+00:00");
  EXPECT_EQ(active["recently_ended"][0]["active"], false);

  // Ending a lease that does not exist answers false and publishes nothing.
  auto missing = post("/api/v1/session/end", {{"project", project_}, {"session_id", "nobody"}});
  ASSERT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"ended":false,"active":false})");

  // Take it again, then end it: the first start time stays.
  auto again = post("/api/v1/session/lease", {{"project", project_}, {"session_id", "s1"}, {"agent_type", "claude"}});
  EXPECT_EQ(again.json()["started_at"], "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(again.json()["ended_at"], nullptr);
  EXPECT_EQ(again.json()["expires_at"], "2026-03-01T10:06:40+00:00");
  EXPECT_EQ(next_event()["event_type"], "session_lease");  // nothing came in between

  auto ended = post("/api/v1/session/end", {{"project", project_}, {"session_id", "s1"}, {"agent_type", "ignored"}});
  ASSERT_EQ(ended.status, 200);
  auto ended_body = ended.json();
  EXPECT_EQ(ended.body.rfind(R"({"ended":true,"project":)", 0), 0u) << ended.body;
  EXPECT_EQ(ended_body["agent_type"], "claude");
  EXPECT_EQ(ended_body["ended_at"], "2026-03-01T10:01:40+00:00");
  EXPECT_EQ(ended_body["active"], false);
  event = next_event();
  EXPECT_EQ(event["event_type"], "session_end");
  ended_body.erase("ended");
  EXPECT_EQ(event["payload"], ended_body);

  EXPECT_FALSE(events.read_text(std::chrono::milliseconds(100)));
  EXPECT_TRUE(events.timed_out());
}

}  // namespace
}  // namespace mnera::test
