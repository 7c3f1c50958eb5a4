// The Docker view and integration commands through the real dispatcher: the Docker commands with
// the dispatcher aimed at the Docker stand-in (and at a socket with no daemon), the integration
// commands with the test installer and the shipped one, run by a real node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include "commands/command_dispatcher.h"
#include "main_loop.h"
#include "support/docker_standin.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::command_views_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DockerStandin;
using test::ScopedEnv;
using test::TempDir;

const fs::path FIXTURE = fs::path(MNERA_SOURCE_DIR) / "desktop/shell/tests/fixtures/quillet_fixture.mjs";
const fs::path SHIPPED_CLI = fs::path(MNERA_SOURCE_DIR) / "sidecars/integrations/src/cli.mjs";
const std::string REFUSED = "Docker stack is not available in production builds";

// Calls `name` through the dispatcher and runs the main loop until it answers; "ok <json>" or
// "failed <message>".
std::string call(const std::string& name, const json& args, const CommandContext& context = {}) {
  auto answer = std::make_shared<std::optional<CommandAnswer>>();
  EXPECT_TRUE(invoke_handler(
      name, CommandPayload{args, false}, [answer](CommandAnswer a) { *answer = std::move(a); }, context))
      << name;
  EXPECT_TRUE(test_loop::run_until([&] { return answer->has_value(); })) << name;
  if (!answer->has_value()) return "unanswered";
  const CommandAnswer& a = **answer;
  return a.ok ? "ok " + a.value.dump() : "failed " + a.message;
}

test::StandinContainer container(char id, const std::string& name, const std::string& state) {
  test::StandinContainer c;
  c.id = std::string(64, id);
  c.name = name;
  c.labels = {{"com.docker.compose.project", "agent-mnera"}};
  c.state = state;
  c.image_id = "mnera:test";
  return c;
}

TEST(DockerCommands, EveryCommandAgainstTheStandin) {
  DockerStandin docker;
  auto engine = container('1', "agent-mnera-engine-1", "running");
  engine.log = {{1, "ready\n"}, {2, "slow disk\n"}};
  engine.stats = json{{"cpu_stats", {{"cpu_usage", {{"total_usage", 50}}}, {"system_cpu_usage", 1000}}},
                      {"precpu_stats", {{"cpu_usage", {{"total_usage", 0}}}, {"system_cpu_usage", 500}}},
                      {"memory_stats", {{"usage", 2097152}}}};
  docker.add_container(engine);
  docker.add_container(container('2', "agent-mnera-postgres-1", "exited"));
  const CommandContext context{docker.socket_path()};

  EXPECT_EQ(
      call("get_status", json::object(), context),
      R"(ok [{"name":"agent-mnera-engine-1","state":"running","health":"Up 2 minutes","image":"mnera:test"},)"
      R"({"name":"agent-mnera-postgres-1","state":"exited","health":"Exited (0) 1 minute ago","image":"mnera:test"}])");
  EXPECT_EQ(call("get_logs", {{"service", "engine"}, {"lines", 10u}}, context), R"(ok "ready\nslow disk\n")");
  EXPECT_EQ(call("get_logs", {{"service", "redis"}, {"lines", 10u}}, context),
            "failed Log read error: Docker responded with status code 404: No such container: agent-mnera-redis-1");
  EXPECT_EQ(call("get_resource_usage", json::object(), context),
            R"(ok [{"name":"agent-mnera-engine-1","cpu_percent":10.0,"memory_mb":2.0}])");
  const auto served = docker.requests().size();

  // The refusing commands never reach the daemon; restart_service reads its argument first.
  EXPECT_EQ(call("start_stack", json::object(), context), "failed " + REFUSED);
  EXPECT_EQ(call("stop_stack", json::object(), context), "failed " + REFUSED);
  EXPECT_EQ(call("restart_service", {{"name", "engine"}}, context), "failed " + REFUSED);
  EXPECT_EQ(
      call("restart_service", json::object(), context),
      "failed invalid args `name` for command `restart_service`: command restart_service missing required key name");
  EXPECT_EQ(call("get_logs", {{"service", "engine"}, {"lines", -1}}, context)
                .rfind("failed invalid args `lines` for command `get_logs`: ", 0),
            0u);
  EXPECT_EQ(docker.requests().size(), served);
  EXPECT_EQ(docker.container("agent-mnera-postgres-1")->state, "exited");
}

TEST(DockerCommands, NoDaemon) {
  TempDir dir;
  const CommandContext missing{dir.file("docker.sock")};
  const std::string not_found = "failed Failed to connect to Docker: Socket not found: " + dir.file("docker.sock");
  EXPECT_EQ(call("get_status", json::object(), missing), not_found);
  EXPECT_EQ(call("get_logs", {{"service", "engine"}, {"lines", 0u}}, missing), not_found);
  EXPECT_EQ(call("get_resource_usage", json::object(), missing), not_found);

  test::write_file(dir.file("dead.sock"), "");
  const CommandContext dead{dir.file("dead.sock")};
  EXPECT_EQ(call("get_status", json::object(), dead).rfind("failed Failed to list containers: ", 0), 0u);
  EXPECT_EQ(call("get_logs", {{"service", "engine"}, {"lines", 0u}}, dead).rfind("failed Log read error: ", 0), 0u);
  EXPECT_EQ(call("get_resource_usage", json::object(), dead).rfind("failed Failed to list containers: ", 0), 0u);

  // The program's own table asks the fixed socket, whatever DOCKER_HOST says.
  std::error_code ec;
  if (fs::exists("/var/run/docker.sock", ec)) GTEST_SKIP() << "a Docker daemon socket exists on this machine";
  DockerStandin docker;
  ScopedEnv env;
  env.set("DOCKER_HOST", docker.docker_host());
  EXPECT_EQ(call("get_status", json::object()),
            "failed Failed to connect to Docker: Socket not found: /var/run/docker.sock");
  EXPECT_TRUE(docker.requests().empty());
}

// Each task command has a thread of its own, and their number is bounded: with 64 Docker requests
// waiting on a daemon that never answers, one more is refused at once with the reason.
TEST(DockerCommands, TasksInFlightAreBounded) {
  TempDir dir;
  const std::string path = dir.file("silent.sock");
  // Connections wait in the backlog, never accepted: every request waits for its answer.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 256), 0);
  const CommandContext context{path};
  std::vector<std::shared_ptr<std::optional<CommandAnswer>>> waiting;
  for (int i = 0; i < 64; ++i) {
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    ASSERT_TRUE(invoke_handler(
        "get_status", CommandPayload{}, [answer](CommandAnswer a) { *answer = std::move(a); }, context));
    waiting.push_back(answer);
  }
  EXPECT_EQ(call("get_status", json::object(), context),
            "failed too many commands are running at once (64); try again when one has finished");

  // Without the listener every waiting request fails, and commands run again.
  ::close(silent);
  EXPECT_TRUE(test_loop::run_until([&] {
    for (const auto& answer : waiting)
      if (!answer->has_value()) return false;
    return true;
  }));
  for (const auto& answer : waiting) {
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->message.rfind("Failed to list containers: ", 0), 0u) << (*answer)->message;
  }
  EXPECT_EQ(call("get_status", json::object(), context).rfind("failed Failed to list containers: ", 0), 0u);
}

TEST(IntegrationCommands, AgainstTheTestInstaller) {
  ScopedEnv env;
  env.set("AGENT_QUILLET_CLI", FIXTURE.string());
  env.set("QUILLET_FIXTURE", std::nullopt);
  const std::string both = R"(ok {"argv":["apply","os","--client","claude,codex","--json"]})";
  EXPECT_EQ(call("integrations_apply", {{"clients", {"codex", "claude"}}}), both);
  EXPECT_EQ(call("integrations_apply", {{"clients", {"codex", "claude"}}, {"wsl", nullptr}}), both);
  EXPECT_EQ(call("integrations_apply", {{"clients", {"claude"}}, {"wsl", true}}),
            R"(ok {"argv":["apply","os","--client","claude","--side","both","--json"]})");
  EXPECT_EQ(call("integrations_apply", {{"clients", {"Claude"}}}), "failed choose at least one of: claude, codex");
  EXPECT_EQ(call("integrations_status", json::object()),
            R"(ok {"health":{"argv":["health","--json"]},"sides":{"argv":["sides","--json"]},)"
            R"("status":{"argv":["status","--json"]}})");

  const struct {
    const char* plan;
    std::string expected;
  } cases[] = {
      {R"({"apply": {"stdout": "{\"result\": 42}", "stderr": "warning\n", "exit": 4}})", "ok 42"},
      {R"({"apply": {"stdout": "<html>oops</html>", "stderr": "bad gateway\n", "exit": 1}})",
       "failed agent-quillet CLI returned no JSON: bad gateway"},
      {R"({"apply": {"stdout": "{\"error\": \"codex is not installed\"}", "exit": 1}})",
       "failed codex is not installed"},
  };
  for (const auto& c : cases) {
    env.set("QUILLET_FIXTURE", c.plan);
    EXPECT_EQ(call("integrations_apply", {{"clients", {"codex"}}}), c.expected) << c.plan;
  }
  env.set("QUILLET_FIXTURE", R"({"sides": {"stdout": "{\"error\": \"sides broke\"}", "stderr": "trace"}})");
  EXPECT_EQ(call("integrations_status", json::object()), "failed sides broke: trace");

  TempDir no_node;
  env.set("PATH", no_node.path().string());
  EXPECT_EQ(call("integrations_status", json::object()),
            "failed could not run node (is Node.js installed?): No such file or directory");
}

// Installer runs have no time limit; four that never answer hold up no other command.
TEST(IntegrationCommands, HungInstallerRunsHoldUpNoOtherCommand) {
  TempDir dir;
  const std::string pipe = dir.file("hang");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ScopedEnv env;
  env.set("AGENT_QUILLET_CLI", FIXTURE.string());
  env.set("QUILLET_FIXTURE", json{{"apply", {{"hang", pipe}}}}.dump());
  std::vector<std::shared_ptr<std::optional<CommandAnswer>>> hung;
  for (int i = 0; i < 4; ++i) {
    auto answer = std::make_shared<std::optional<CommandAnswer>>();
    ASSERT_TRUE(invoke_handler("integrations_apply", CommandPayload{{{"clients", {"claude"}}}, false},
                               [answer](CommandAnswer a) { *answer = std::move(a); }));
    hung.push_back(answer);
  }
  const std::string socket = dir.file("docker.sock");
  EXPECT_EQ(call("get_status", json::object(), CommandContext{socket}),
            "failed Failed to connect to Docker: Socket not found: " + socket);

  // Let the runs end: every opening of the pipe's writing end lets the readers there finish.
  const auto all_answered = [&] {
    for (const auto& answer : hung)
      if (!answer->has_value()) return false;
    return true;
  };
  EXPECT_TRUE(test_loop::run_until([&] {
    if (const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    return all_answered();
  }));
  for (const auto& answer : hung) {
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->message, "agent-quillet CLI returned no JSON");
  }
}

TEST(IntegrationCommands, AgainstTheShippedInstaller) {
  TempDir home;
  ScopedEnv env;
  env.set("AGENT_QUILLET_CLI", SHIPPED_CLI.string());
  env.set("HOME", home.path().string());
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(call("integrations_apply", {{"clients", {"claude"}}}),
            R"(ok {"applied":["claude"],"sides":["os"],"skipped_sides":[]})");
  EXPECT_TRUE(fs::exists(home.path() / ".local/share/Halvorn/integrations/claude.json"));
  const std::string status = call("integrations_status", json::object());
  ASSERT_EQ(status.rfind("ok ", 0), 0u) << status;
  const json value = json::parse(status.substr(3));
  EXPECT_EQ(value["status"]["clients"]["claude"]["applied"], true);
  EXPECT_EQ(value["status"]["clients"]["codex"]["applied"], false);
  EXPECT_EQ(value["sides"]["sides"], json::array({"os"}));
  EXPECT_EQ(value["health"]["engine"], "not running");
}

}  // namespace
}  // namespace mnera::shell::command_views_test
