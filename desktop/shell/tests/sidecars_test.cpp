// The children's programs and environment, and the bytes of the shell's side files.
#include <gtest/gtest.h>
#include <unistd.h>

#include "sidecars.h"
#include "support/scoped_env.h"

namespace mnera::shell {
namespace {

using test::ScopedEnv;
using namespace std::chrono;

TEST(SideFiles, Rfc3339UsesAsFewFractionDigitsAsExact) {
  const auto base = system_clock::time_point(seconds(1700000000));
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
}

TEST(SideFiles, InstallRecordAndEndpointBytes) {
  EXPECT_EQ(install_record_json(fs::path("/opt/a/bin/agent-mnera"), std::nullopt, "/opt/a/lib/agent-mnera",
                                "2023-11-14T22:13:20+00:00"),
            "{\n  \"app\": \"mnera\",\n  \"exe\": \"/opt/a/bin/agent-mnera\",\n  \"node\": null,\n"
            "  \"resourceDir\": \"/opt/a/lib/agent-mnera\",\n  \"updatedAt\": \"2023-11-14T22:13:20+00:00\",\n"
            "  \"version\": \"0.3.5\"\n}");
  EXPECT_EQ(endpoint_json("/d/mnera", 4242, "2023-11-14T22:13:20.120+00:00"),
            "{\"baseUrl\":\"http://127.0.0.1:9090\",\"dataRoot\":\"/d/mnera\",\"mcpUrl\":\"http://127.0.0.1:3100/mcp\","
            "\"pid\":4242,\"startedAt\":\"2023-11-14T22:13:20.120+00:00\"}");
}

TEST(Children, EngineEnvironmentFollowsTheTollvexSetting) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const std::string pid = std::to_string(::getpid());
  const struct {
    std::optional<std::string> base_url;
    std::string passed_url, endpoint_file;
  } cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434", ""},
      {std::nullopt, "", "/x/Halvorn/tollvex-endpoint.json"},
      {"   ", "   ", "/x/Halvorn/tollvex-endpoint.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", "/x");
    env.set("TOLLVEX_BASE_URL", c.base_url);
    const ChildSpec spec = engine_spec("/r/sidecars", "/d/root");
    EXPECT_EQ(spec.program, "/r/sidecars/mnera-engine");
    EXPECT_EQ(spec.args, std::vector<std::string>{"9090"});
    EXPECT_EQ(spec.env, (Env{{"MNERA_BACKEND", "embedded"},
                             {"MNERA_DATA_DIR", "/d/root"},
                             {"HALVORN_DB_BACKUPS", "/d/root/backups/auto"},
                             {"TOLLVEX_BASE_URL", c.passed_url},
                             {"TOLLVEX_ENDPOINT_FILE", c.endpoint_file},
                             {"MNERA_ENGINE_PORT", "9090"},
                             {"MNERA_PARENT_PID", pid},
                             {"HALVORN_MODE", "installed"}}));
  }
  const ChildSpec mcp = mcp_server_spec("/r/sidecars");
  EXPECT_EQ(mcp.program, "node");
  EXPECT_EQ(mcp.args, std::vector<std::string>{"/r/sidecars/mcp-server/index.mjs"});
  EXPECT_EQ(mcp.env, (Env{{"MNERA_BACKEND", "embedded"},
                          {"MNERA_ENGINE_URL", "http://127.0.0.1:9090"},
                          {"MCP_PORT", "3100"},
                          {"MNERA_PARENT_PID", pid},
                          {"HALVORN_MODE", "installed"}}));
}

}  // namespace
}  // namespace mnera::shell
