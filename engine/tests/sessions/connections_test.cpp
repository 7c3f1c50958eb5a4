// The peer connection registry on a real connections.db, start-up discovery against peer
// stand-ins on ephemeral loopback ports, and the engine's own manifest route.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "api/http/application.h"
#include "api/routes/routes.h"
#include "common/db.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "sessions/connections.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

using ojson = nlohmann::ordered_json;

std::shared_ptr<MneraEngineSettings> settings_in(const TempDir& dir) {
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->data_dir = (dir.path() / "data").string();
  return settings;
}

AccessPolicy open_access() {
  return AccessPolicy(std::nullopt, AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1");
}

ConnectionRegistryEntry entry(std::string id, std::string source, std::optional<std::string> last_seen,
                              ojson manifest = nullptr) {
  ConnectionRegistryEntry e;
  e.connection_id = std::move(id);
  e.base_url = "http://peer.example:1";
  e.source = std::move(source);
  e.last_seen_at = std::move(last_seen);
  e.updated_at = "2026-03-01T10:00:00+00:00";
  e.manifest = std::move(manifest);
  return e;
}

Task<void> upsert_all(std::shared_ptr<ConnectionRegistryStore> store, std::vector<ConnectionRegistryEntry> entries) {
  for (auto& e : entries) {
    auto row = std::move(e);
    co_await store->upsert(std::move(row));
  }
}

std::vector<ConnectionRegistryEntry> list_sync(const std::shared_ptr<ConnectionRegistryStore>& store) {
  return run_sync(store->list());
}

std::vector<std::string> ids_of(const std::vector<ConnectionRegistryEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.connection_id);
  return ids;
}

// ---- Registry store ----

TEST(ConnectionRegistry, RowsRoundTripInIdOrderInAWalDatabase) {
  TempDir dir;
  auto store = std::make_shared<ConnectionRegistryStore>(settings_in(dir));
  EXPECT_EQ(store->db_path(), (dir.path() / "data" / "connections.db").string());
  run_sync(upsert_all(store, {entry("zeta", "manual", std::nullopt),
                              entry("alpha", "probe", "2026-03-01T10:00:00+00:00", {{"name", "A"}, {"n", 1.5}})}));
  auto rows = list_sync(store);
  ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(rows[0].manifest, (ojson{{"name", "A"}, {"n", 1.5}}));
  EXPECT_EQ(rows[0].last_seen_at, "2026-03-01T10:00:00+00:00");
  EXPECT_TRUE(rows[1].manifest.is_null());
  EXPECT_FALSE(rows[1].last_seen_at);
  EXPECT_EQ(rows[1].source, "manual");

  EXPECT_FALSE(run_sync(store->get("missing")));
  auto alpha = run_sync(store->get("alpha"));
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->base_url, "http://peer.example:1");

  // Closing drops the connection; the next use reopens it.
  run_sync(store->close());
  EXPECT_EQ(list_sync(store).size(), 2u);
  run_sync(store->close());

  Db db(store->db_path());
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
  mode.reset();
  // Manifests are kept as JSON text; an empty text reads back as no manifest.
  auto stored = db.prepare("SELECT manifest_json FROM connection_registry WHERE connection_id = 'alpha'");
  ASSERT_TRUE(stored.step());
  EXPECT_EQ(stored.text(0), R"({"name": "A", "n": 1.5})");
  stored.reset();
  db.run("UPDATE connection_registry SET manifest_json = '' WHERE connection_id = 'alpha'");
  EXPECT_TRUE(run_sync(store->get("alpha"))->manifest.is_null());
}

TEST(ConnectionRegistry, ProbeNeverReplacesPinnedOrManualRows) {
  TempDir dir;
  auto store = std::make_shared<ConnectionRegistryStore>(settings_in(dir));
  run_sync(
      upsert_all(store, {entry("pinned-peer", "pinned", std::nullopt), entry("manual-peer", "manual", std::nullopt),
                         entry("probe-peer", "probe", "2026-03-01T10:00:00+00:00")}));
  auto update = [](std::string id, std::string source) {
    auto e = entry(std::move(id), std::move(source), "2026-03-02T10:00:00+00:00", {{"v", 2}});
    e.base_url = "http://new.example:2";
    return e;
  };
  run_sync(upsert_all(store,
                      {update("pinned-peer", "probe"), update("manual-peer", "probe"), update("probe-peer", "probe")}));
  auto rows = list_sync(store);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].connection_id, "manual-peer");
  EXPECT_EQ(rows[0].base_url, "http://peer.example:1");
  EXPECT_EQ(rows[1].connection_id, "pinned-peer");
  EXPECT_EQ(rows[1].base_url, "http://peer.example:1");
  EXPECT_TRUE(rows[1].manifest.is_null());
  EXPECT_EQ(rows[2].base_url, "http://new.example:2");
  EXPECT_EQ(rows[2].manifest, (ojson{{"v", 2}}));

  // Another source may replace a pinned row.
  run_sync(upsert_all(store, {update("pinned-peer", "manual")}));
  EXPECT_EQ(run_sync(store->get("pinned-peer"))->source, "manual");
}

TEST(ConnectionRegistry, PruneDeletesOnlyStaleProbeRows) {
  TempDir dir;
  auto store = std::make_shared<ConnectionRegistryStore>(settings_in(dir));
  const std::string old_time = format_offset(now_utc() - std::chrono::hours(2));
  const std::string fresh_time = format_offset(now_utc() - std::chrono::minutes(5));
  run_sync(upsert_all(
      store,
      {entry("stale-probe", "probe", old_time), entry("fresh-probe", "probe", fresh_time),
       entry("unreadable-probe", "probe", "yesterday"), entry("never-seen-probe", "probe", std::nullopt),
       entry("ancient-pin", "pinned", "2001-01-01T00:00:00+00:00"), entry("ancient-manual", "manual", old_time)}));
  run_sync(store->prune_stale_probes(3600));
  EXPECT_EQ(ids_of(list_sync(store)), (std::vector<std::string>{"ancient-manual", "ancient-pin", "fresh-probe",
                                                                "never-seen-probe", "unreadable-probe"}));
}

// ---- Discovery ----

struct PeerBehaviour {
  int health_status = 200;
  int manifest_status = 200;
  std::string manifest_body;
};

// A sibling service stand-in answering /health and /connections/manifest.
class PeerStandin {
 public:
  explicit PeerStandin(PeerBehaviour behaviour) : seen_version_(std::make_shared<std::string>()) {
    Router router;
    router.get("/health", [status = behaviour.health_status](Request&) -> Task<Response> {
      co_return Response::json({{"status", status == 200 ? "ok" : "down"}}, status);
    });
    router.get("/connections/manifest", [behaviour, seen = seen_version_](Request& request) -> Task<Response> {
      *seen = request.header(CONNECTION_API_VERSION_HEADER).value_or("");
      co_return Response::bytes(behaviour.manifest_body, "application/json", behaviour.manifest_status);
    });
    server_ = std::make_unique<TestServer>(std::make_shared<Application>(std::move(router), open_access()),
                                           std::make_shared<EventBroadcaster>());
  }
  std::uint16_t port() const { return server_->port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The version header of the last manifest request (read after discovery has ended).
  std::string seen_version() {
    return server_->on_loop([&] { return *seen_version_; });
  }

 private:
  std::shared_ptr<std::string> seen_version_;
  std::unique_ptr<TestServer> server_;
};

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

DiscoveryOptions local_options(std::vector<WellKnownPeer> peers) {
  DiscoveryOptions options;
  options.peers = std::move(peers);
  options.gateway_host = "127.0.0.1";
  return options;
}

TEST(ConnectionDiscovery, WellKnownPeerTable) {
  auto peers = well_known_peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].peer_id, "agent-kestrune");
  EXPECT_EQ(peers[0].port, 8765);
  EXPECT_EQ(peers[1].peer_id, "agent-tollvex");
  EXPECT_EQ(peers[1].port, 5001);
  EXPECT_EQ(peers[2].peer_id, "agent-pallimor");
  EXPECT_EQ(peers[2].port, 8766);
  DiscoveryOptions defaults;
  EXPECT_EQ(defaults.gateway_host, DOCKER_GATEWAY_HOST);
  EXPECT_EQ(defaults.timeout, std::chrono::milliseconds(3000));
}

TEST(ConnectionDiscovery, RecordsAnsweringPeersInTableOrderAndSkipsFailingOnesAlone) {
  TempDir dir;
  auto store = std::make_shared<ConnectionRegistryStore>(settings_in(dir));
  PeerStandin unhealthy({.health_status = 503, .manifest_body = R"({"connectionId": "should-not-appear"})"});
  PeerStandin named({.manifest_body = R"({"connectionId": "kestrune-x", "pluginId": "ignored", "name": "K"})"});
  PeerStandin plugin_only({.manifest_body = R"({"connectionId": "", "pluginId": "plugin-y"})"});
  PeerStandin anonymous({.manifest_body = R"({"name": "no ids", "connectionId": 7})"});
  PeerStandin not_json({.manifest_body = "<html>nope</html>"});
  PeerStandin json_array({.manifest_body = R"(["not", "an", "object"])"});
  PeerStandin manifest_missing({.manifest_status = 404, .manifest_body = R"({"detail": "Not Found"})"});

  auto options = local_options({{"peer-unhealthy", unhealthy.port()},
                                {"peer-named", named.port()},
                                {"peer-not-json", not_json.port()},
                                {"peer-plugin", plugin_only.port()},
                                {"peer-array", json_array.port()},
                                {"peer-anonymous", anonymous.port()},
                                {"peer-no-manifest", manifest_missing.port()},
                                {"peer-down", closed_port()}});
  LogCapture logs;
  auto found = run_sync(discover_connections(store, std::move(options)));

  EXPECT_EQ(ids_of(found), (std::vector<std::string>{"kestrune-x", "plugin-y", "peer-anonymous"}));
  EXPECT_FALSE(logs.contains("Connection discovery probe failed at startup"));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].base_url, named.base_url());
  EXPECT_EQ(found[0].source, "probe");
  EXPECT_EQ(found[0].manifest["name"], "K");
  ASSERT_TRUE(found[0].last_seen_at);
  EXPECT_EQ(found[0].updated_at, *found[0].last_seen_at);
  EXPECT_TRUE(found[0].updated_at.ends_with("+00:00"));
  EXPECT_TRUE(try_parse_iso(found[0].updated_at));
  EXPECT_EQ(named.seen_version(), "1.0");

  auto rows = list_sync(store);
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"kestrune-x", "peer-anonymous", "plugin-y"}));
  EXPECT_EQ(rows[1].base_url, anonymous.base_url());
  EXPECT_EQ(rows[1].manifest, (ojson{{"name", "no ids"}, {"connectionId", 7}}));
}

TEST(ConnectionDiscovery, PinnedRowOfAPeerIsLeftAlone) {
  TempDir dir;
  auto store = std::make_shared<ConnectionRegistryStore>(settings_in(dir));
  auto pinned = entry("agent-tollvex", "pinned", std::nullopt, {{"hand", "made"}});
  run_sync(upsert_all(store, {pinned}));
  PeerStandin tollvex({.manifest_body = R"({"connectionId": "agent-tollvex", "version": "9"})"});

  auto found = run_sync(discover_connections(store, local_options({{"agent-tollvex", tollvex.port()}})));
  ASSERT_EQ(found.size(), 1u);  // found, but not recorded over the pinned row
  auto row = run_sync(store->get("agent-tollvex"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->source, "pinned");
  EXPECT_EQ(row->base_url, "http://peer.example:1");
  EXPECT_EQ(row->manifest, (ojson{{"hand", "made"}}));
}

TEST(ConnectionDiscovery, NoPeerReachableLeavesTheRegistryUnchanged) {
  TempDir dir;
  auto store = std::make_shared<ConnectionRegistryStore>(settings_in(dir));
  run_sync(upsert_all(store, {entry("earlier-probe", "probe", "2026-03-01T10:00:00+00:00")}));
  LogCapture logs;
  auto found = run_sync(discover_connections(store, local_options({{"agent-kestrune", closed_port()},
                                                                   {"agent-tollvex", closed_port()},
                                                                   {"agent-pallimor", closed_port()}})));
  EXPECT_TRUE(found.empty());
  auto rows = list_sync(store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].last_seen_at, "2026-03-01T10:00:00+00:00");
  EXPECT_FALSE(logs.contains("Connection discovery"));
}

TEST(ConnectionDiscovery, WithoutAStoreItOpensOneFromTheSettings) {
  TempDir dir;
  PeerStandin peer({.manifest_body = R"({"pluginId": "p"})"});
  auto options = local_options({{"agent-kestrune", peer.port()}});
  options.settings = settings_in(dir);
  auto found = run_sync(discover_connections(nullptr, std::move(options)));
  ASSERT_EQ(ids_of(found), (std::vector<std::string>{"p"}));
  auto reopened = std::make_shared<ConnectionRegistryStore>(settings_in(dir));
  EXPECT_EQ(ids_of(list_sync(reopened)), (std::vector<std::string>{"p"}));
}

TEST(ConnectionDiscovery, RegistryFailureIsAWarningAndAnEmptyResult) {
  TempDir dir;
  std::ofstream(dir.file("blocker")) << "a file where the data folder should be";
  PeerStandin peer({.manifest_body = R"({"pluginId": "p"})"});
  auto options = local_options({{"agent-kestrune", peer.port()}});
  options.settings = std::make_shared<MneraEngineSettings>();
  std::const_pointer_cast<MneraEngineSettings>(options.settings)->data_dir = dir.file("blocker");
  LogCapture logs;
  auto found = run_sync(discover_connections(nullptr, std::move(options)));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(logs.contains("Connection discovery probe failed at startup"));
}

TEST(ConnectionDiscovery, CredentialsInAPeerUrlNeverReachTheLog) {
  TempDir dir;
  auto store = std::make_shared<ConnectionRegistryStore>(settings_in(dir));
  PeerStandin unhealthy({.health_status = 503});
  PeerStandin no_manifest({.manifest_status = 500, .manifest_body = "{}"});
  PeerStandin array_manifest({.manifest_body = "[1]"});
  auto options = local_options({{"peer-unhealthy", unhealthy.port()},
                                {"peer-no-manifest", no_manifest.port()},
                                {"peer-array", array_manifest.port()},
                                {"peer-down", closed_port()}});
  options.gateway_host = "probe:hush@127.0.0.1";
  LogCapture logs;
  auto found = run_sync(discover_connections(store, std::move(options)));
  EXPECT_TRUE(found.empty());
  // Each failing peer was logged, by its address without the credentials.
  for (auto port : {unhealthy.port(), no_manifest.port(), array_manifest.port()})
    EXPECT_TRUE(logs.contains("http://127.0.0.1:" + std::to_string(port))) << logs.text();
  EXPECT_EQ(logs.text().find("hush"), std::string::npos) << logs.text();
}

TEST(ConnectionDiscovery, TheEnvironmentMayReplaceThePeerTableAndGateway) {
  struct Case {
    std::optional<std::string> peers;
    std::optional<std::string> gateway;
    std::vector<std::pair<std::string, std::uint16_t>> expected_peers;
    std::string expected_gateway;
  };
  const std::vector<std::pair<std::string, std::uint16_t>> defaults = {
      {"agent-kestrune", 8765}, {"agent-tollvex", 5001}, {"agent-pallimor", 8766}};
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, defaults, DOCKER_GATEWAY_HOST},
      {std::nullopt, "", defaults, DOCKER_GATEWAY_HOST},
      {"", "127.0.0.1", {}, "127.0.0.1"},
      {" , ", std::nullopt, {}, DOCKER_GATEWAY_HOST},
      {"b-peer=5002, a-peer = 41000", std::nullopt, {{"b-peer", 5002}, {"a-peer", 41000}}, DOCKER_GATEWAY_HOST},
      // Items that are not "id=port" with a port from 1 to 65535 are left out.
      {"x,=5,y=0,z=70000,w=abc,v=,ok=1,big=123456", std::nullopt, {{"ok", 1}}, DOCKER_GATEWAY_HOST},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("MNERA_DISCOVERY_PEERS", c.peers);
    env.set("MNERA_DISCOVERY_GATEWAY_HOST", c.gateway);
    auto options = discovery_options_from_environment();
    std::vector<std::pair<std::string, std::uint16_t>> peers;
    for (const auto& p : options.peers) peers.emplace_back(p.peer_id, p.port);
    EXPECT_EQ(peers, c.expected_peers) << c.peers.value_or("(unset)");
    EXPECT_EQ(options.gateway_host, c.expected_gateway) << c.gateway.value_or("(unset)");
    EXPECT_EQ(options.timeout, std::chrono::milliseconds(3000));
  }
}

// The engine program probes the peers named by its environment before it serves, records them in
// connections.db of its data folder, and answers its own manifest without the key.
TEST(ConnectionDiscovery, EngineStartUpRecordsPeersBeforeServing) {
  PeerStandin kestrune({.manifest_body = R"({"connectionId": "kestrune-x"})"});
  PeerStandin pallimor({.manifest_body = R"({"pluginId": "pallimor-y"})"});
  const std::string peers = "agent-kestrune=" + std::to_string(kestrune.port()) +
                            ",agent-tollvex=" + std::to_string(closed_port()) +
                            ",agent-pallimor=" + std::to_string(pallimor.port());
  EngineProcess engine({.env = {{"MNERA_DISCOVERY_PEERS", peers},
                                {"MNERA_DISCOVERY_GATEWAY_HOST", "127.0.0.1"},
                                {"MNERA_API_KEY", "s3cret"}}});

  ASSERT_TRUE(wait_until([&] { return engine.stderr_text().find("Connection discovery found") != std::string::npos; },
                         std::chrono::seconds(60)))
      << engine.stderr_text();
  EXPECT_NE(engine.stderr_text().find("Connection discovery found 2 peer(s): kestrune-x, pallimor-y"),
            std::string::npos)
      << engine.stderr_text();

  auto settings = std::make_shared<MneraEngineSettings>();
  settings->data_dir = engine.data_dir();
  auto registry = std::make_shared<ConnectionRegistryStore>(settings);
  auto rows = list_sync(registry);
  ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"kestrune-x", "pallimor-y"}));
  EXPECT_EQ(rows[0].base_url, kestrune.base_url());
  EXPECT_EQ(rows[0].source, "probe");
  EXPECT_EQ(rows[1].base_url, pallimor.base_url());
  run_sync(registry->close());

  auto manifest = http_call(engine.port(), "GET", "/connections/manifest");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.json()["connectionId"], "agent-mnera");
  EXPECT_EQ(http_call(engine.port(), "GET", "/connections/manifest/").status, 401);
  EXPECT_EQ(http_call(engine.port(), "GET", "/api/v1/session/active?project=x").status, 401);
}

TEST(ConnectionDiscovery, EngineStartUpWithNoPeerReachableRecordsAndLogsNothing) {
  const std::string peers =
      "agent-kestrune=" + std::to_string(closed_port()) + ",agent-tollvex=" + std::to_string(closed_port());
  EngineProcess engine({.env = {{"MNERA_DISCOVERY_PEERS", peers}, {"MNERA_DISCOVERY_GATEWAY_HOST", "127.0.0.1"}}});
  EXPECT_EQ(http_call(engine.port(), "GET", "/connections/manifest").status, 200);
  EXPECT_TRUE(engine.stop().ok());
  EXPECT_EQ(engine.stderr_text().find("Connection discovery"), std::string::npos) << engine.stderr_text();

  auto settings = std::make_shared<MneraEngineSettings>();
  settings->data_dir = engine.data_dir();
  auto registry = std::make_shared<ConnectionRegistryStore>(settings);
  EXPECT_TRUE(list_sync(registry).empty());
  run_sync(registry->close());
}

// ---- Manifest route ----

TEST(ConnectionManifest, AnswersWithoutTheKeyWhenAKeyIsConfigured) {
  Router router;
  register_connection_routes(router);
  auto app = std::make_shared<Application>(
      std::move(router),
      AccessPolicy(std::string("s3cret"), AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1"));
  Request request;
  request.method = "GET";
  request.set_target("/connections/manifest");
  auto response = run_sync(app->handle(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(
      response.body,
      R"({"apiVersion":"1.0","connectionId":"agent-mnera","pluginId":"agent-mnera","name":"Agent Mnera",)"
      R"("version":")" +
          version_file_text() +
          R"(","capabilities":["memory","recall","observe","context","consolidate",)"
          R"("quarnel-integration"],"endpoints":{"health":"/health","ready":"/ready","remember":"/api/v1/remember",)"
          R"("recall":"/api/v1/recall","observe":"/api/v1/observe","context":"/api/v1/context",)"
          R"("contextPack":"/api/v1/context-pack","consolidate":"/api/v1/consolidate",)"
          R"("quarnelAnswerCandidates":"/api/v1/quarnel/answer-candidates",)"
          R"("quarnelPromptRewrite":"/api/v1/quarnel/prompt-rewrite"}})");
}

}  // namespace
}  // namespace mnera::test
