// The administration routes on the real engine over HTTP: the checkpoint, the watcher's run-time
// control and the model-provider settings file with its exact bytes and owner-only mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/http/application.h"
#include "api/http/event_broadcaster.h"
#include "api/http/middleware.h"
#include "api/routes/routes.h"
#include "core/config.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/process.h"

namespace mnera::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AdminRoutes : public ::testing::Test {
 protected:
  HttpReply get(const std::string& target) { return http_call(engine_.port(), "GET", target); }
  HttpReply post(const std::string& target, const json& body = json::object()) {
    return post_json(engine_.port(), target, body);
  }
  HttpReply post_empty(const std::string& target) { return http_call(engine_.port(), "POST", target); }
  fs::path provider_file() const { return engine_.home_dir() / ".config" / "agent-mnera" / "llm-provider.json"; }

  EngineProcess engine_;
};

TEST_F(AdminRoutes, CheckpointAnswersTheCheckpointResult) {
  auto reply = post_empty("/api/v1/maintenance/checkpoint");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> keys;
  const auto answer = reply.ordered_json();
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"busy", "log_frames", "checkpointed_frames", "wal_bytes"}));
  EXPECT_EQ(reply.json()["busy"], false);
  EXPECT_EQ(reply.json()["wal_bytes"], 0);
}

TEST_F(AdminRoutes, WatcherIsEnabledRepointedAndDisabledAtRunTime) {
  EXPECT_EQ(expect_json(get("/api/v1/watcher/status"), 200, "status"),
            json({{"enabled", false}, {"paths", json::array()}}));
  auto refused = post_empty("/api/v1/watcher/enable");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(),
            json({{"detail", "No watcher paths configured; set paths first via POST /v1/watcher/paths"}}));
  EXPECT_EQ(post("/api/v1/watcher/paths", {{"paths", json::array()}}).status, 422);
  EXPECT_EQ(post("/api/v1/watcher/paths", json::object()).status, 422);

  // Changed while stopped: nothing starts.
  EXPECT_EQ(expect_json(post("/api/v1/watcher/paths", {{"paths", {" ~/ws "}}}), 200, "paths"),
            json({{"paths", {" ~/ws "}}, {"restarted", false}}));
  EXPECT_EQ(expect_json(get("/api/v1/watcher/status"), 200, "status")["enabled"], false);

  const std::string ws = (engine_.home_dir() / "ws").string();
  EXPECT_EQ(expect_json(post_empty("/api/v1/watcher/enable"), 200, "enable"),
            json({{"enabled", true}, {"paths", {ws}}}));
  EXPECT_TRUE(fs::is_directory(ws));
  EXPECT_FALSE(fs::exists(engine_.home_dir() / "~"));  // the engine's working folder
  EXPECT_EQ(expect_json(post_empty("/api/v1/watcher/enable"), 200, "enable again"),
            json({{"enabled", true}, {"paths", {ws}}}));

  // A running watcher is replaced over the sent paths.
  const std::string other = (engine_.home_dir() / "other").string();
  EXPECT_EQ(expect_json(post("/api/v1/watcher/paths", {{"paths", {other}}}), 200, "repoint"),
            json({{"paths", {other}}, {"restarted", true}}));
  EXPECT_EQ(expect_json(get("/api/v1/watcher/status"), 200, "status"), json({{"enabled", true}, {"paths", {other}}}));

  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(expect_json(post_empty("/api/v1/watcher/disable"), 200, "disable"), json({{"enabled", false}}));
  EXPECT_EQ(expect_json(get("/api/v1/watcher/status"), 200, "status"),
            json({{"enabled", false}, {"paths", json::array()}}));
}

TEST_F(AdminRoutes, APathWithACommaIsSplitByALaterEnable) {
  const std::string a = (engine_.home_dir() / "a").string(), b = (engine_.home_dir() / "b").string();
  EXPECT_EQ(post("/api/v1/watcher/paths", {{"paths", {a + "," + b}}}).status, 200);
  EXPECT_EQ(expect_json(post_empty("/api/v1/watcher/enable"), 200, "enable"),
            json({{"enabled", true}, {"paths", {a, b}}}));
}

TEST_F(AdminRoutes, ProviderSettingsAreReadWithDefaultsAndWrittenOwnerOnly) {
  const json defaults = {{"provider", "ollama"},
                         {"ollama_url", "http://127.0.0.1:11434"},
                         {"lm_studio_url", "http://127.0.0.1:1234"},
                         {"openai_api_key", ""},
                         {"anthropic_api_key", ""}};
  EXPECT_EQ(expect_json(get("/api/v1/settings/llm-provider"), 200, "no file"), defaults);

  fs::create_directories(provider_file().parent_path());
  std::ofstream(provider_file()) << R"({"provider": "openai", "extra": {"kept": 1}})";
  fs::permissions(provider_file(), fs::perms(0644));
  auto merged = get("/api/v1/settings/llm-provider");
  EXPECT_EQ(merged.body,
            R"({"provider":"openai","ollama_url":"http://127.0.0.1:11434","lm_studio_url":"http://127.0.0.1:1234",)"
            R"("openai_api_key":"","anthropic_api_key":"","extra":{"kept":1}})");

  const json sent = {
      {"provider", "anthropic"},    {"ollama_url", "http://h:1"},           {"lm_studio_url", "http://l:2"},
      {"openai_api_key", "sk-ö 1"}, {"anthropic_api_key", "sk-ant-secret"}, {"ignored", true}};
  EXPECT_EQ(expect_json(post("/api/v1/settings/llm-provider", sent), 200, "write"), json({{"ok", true}}));
  EXPECT_EQ(read_bytes(provider_file()),
            R"({"provider": "anthropic", "ollama_url": "http://h:1", "lm_studio_url": "http://l:2", )"
            R"("openai_api_key": "sk-\u00f6 1", "anthropic_api_key": "sk-ant-secret"})");
  EXPECT_EQ(mode_of(provider_file()), 0600u);
  json expected = sent;
  expected.erase("ignored");
  EXPECT_EQ(expect_json(get("/api/v1/settings/llm-provider"), 200, "read back"), expected);

  // An empty body writes the defaults; no stray temporary files stay behind.
  EXPECT_EQ(http_call(engine_.port(), "POST", "/api/v1/settings/llm-provider").status, 200);
  EXPECT_EQ(expect_json(get("/api/v1/settings/llm-provider"), 200, "defaults"), defaults);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(provider_file().parent_path())) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(post("/api/v1/settings/llm-provider", {{"provider", 3}}).status, 422);

  engine_.stop();
  EXPECT_EQ(engine_.stderr_text().find("sk-ant-secret"), std::string::npos);
}

TEST_F(AdminRoutes, ProviderSettingsWriteFailureAnswers500) {
  // The settings folder's place is taken by a file.
  fs::create_directories(engine_.home_dir() / ".config");
  std::ofstream(engine_.home_dir() / ".config" / "agent-mnera") << "not a folder";
  auto reply = post("/api/v1/settings/llm-provider", json::object());
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.json()["detail"].is_string());
}

TEST(AdminRoutesServerMode, CheckpointIsRefusedBeforeTouchingTheDataFolder) {
  TempDir data;
  const fs::path data_dir = data.path() / "never-made";
  AdminRouteDeps deps;
  deps.settings = std::make_shared<MneraEngineSettings>();
  deps.settings->backend = "server";
  deps.settings->data_dir = data_dir.string();
  auto broadcaster = std::make_shared<EventBroadcaster>();
  Router router;
  register_admin_routes(router, deps);
  auto app = std::make_shared<Application>(
      std::move(router), AccessPolicy(std::nullopt, AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1"));
  TestServer server(app, broadcaster);
  auto reply = http_call(server.port(), "POST", "/api/v1/maintenance/checkpoint");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json(), json({{"detail", "WAL checkpoints apply to the embedded SQLite backend only"}}));
  EXPECT_FALSE(fs::exists(data_dir));
}

TEST(AdminRoutesStartUp, WatcherStartsWithTheEngineWhenEnabled) {
  TempDir ws;
  EngineProcessOptions options;
  options.env["MNERA_ENGINE_ENABLE_CONSUMERS"] = "true";
  options.env["WORKSPACE_WATCHER_ENABLED"] = "true";
  options.env["WORKSPACE_WATCHER_PATHS"] = ws.path().string();
  EngineProcess engine(std::move(options));
  EXPECT_EQ(expect_json(http_call(engine.port(), "GET", "/api/v1/watcher/status"), 200, "status"),
            json({{"enabled", true}, {"paths", {ws.path().string()}}}));
  EXPECT_TRUE(engine.stop().ok());
}

}  // namespace
}  // namespace mnera::test
