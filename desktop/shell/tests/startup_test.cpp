// Start-up decisions and reports: run mode, compose file, the local-model and Docker checks.
#include <gtest/gtest.h>

#include <fstream>

#include "app/shell_app.h"
#include "app/startup_checks.h"
#include "host/halvorn_paths.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::startup_test {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

TEST(RunMode, VariableThenFileThenEmbedded) {
  TempDir dir;
  const struct {
    std::optional<std::string> variable;
    std::optional<std::string> file;
    RunMode expected;
  } cases[] = {
      {"DOCKER", std::nullopt, RunMode::docker},
      {" docker", "embedded", RunMode::embedded},  // a blank makes the variable count for nothing
      {"server", "docker", RunMode::docker},
      {"embedded", "docker", RunMode::embedded},
      {std::nullopt, "  Docker\n", RunMode::docker},
      {std::nullopt, "embedded", RunMode::embedded},
      {std::nullopt, "EMBEDDED", RunMode::embedded},
      {std::nullopt, "remote", RunMode::embedded},
      {std::nullopt, "", RunMode::embedded},
      {std::nullopt, std::nullopt, RunMode::embedded},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir.path().string());
    env.set("AGENT_MNERA_MODE", c.variable);
    const fs::path file = dir.path() / "agent-mnera" / "runtime-mode";
    fs::remove(file);
    if (c.file) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *c.file;
    }
    EXPECT_EQ(choose_run_mode(), c.expected) << c.variable.value_or("(unset)") << " / " << c.file.value_or("(none)");
  }
}

TEST(ComposeFile, NearestAncestorOfTheProgramFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "app" / "bin");
  std::ofstream(dir.path() / "app" / "docker-compose.yml") << "services: {}\n";
  ScopedEnv env;
  env.set("AGENT_MNERA_COMPOSE_FILE", std::nullopt);
  EXPECT_EQ(find_compose_file(dir.path() / "app" / "bin" / "agent-mnera"),
            (dir.path() / "app" / "docker-compose.yml").string());
  fs::remove(dir.path() / "app" / "docker-compose.yml");
  EXPECT_EQ(find_compose_file(dir.path() / "app" / "bin" / "agent-mnera"), "docker-compose.yml");
  env.set("AGENT_MNERA_COMPOSE_FILE", "");
  EXPECT_EQ(find_compose_file(dir.path() / "app" / "bin" / "agent-mnera"), "");
}

TEST(TollvexCheck, AddressText) {
  EXPECT_EQ(tollvex_address_text("http://127.0.0.1:11434/"), "127.0.0.1:11434");
  EXPECT_EQ(tollvex_address_text("http://http://https://h:1//"), "h:1");
  EXPECT_EQ(tollvex_address_text("http://127.0.0.1:11434/api"), "127.0.0.1:11434/api");
  EXPECT_EQ(tollvex_address_text("http://"), "");
}

// The check looks where the engine child will look, and says so: the address in TOLLVEX_BASE_URL,
// else the one published in the family folder's endpoint file, which the engine reads again at
// every use (no restart needed).
TEST(TollvexCheck, LooksWhereTheEngineLooksAndSaysWhere) {
  TempDir dir;
  const fs::path file = dir.path() / "Halvorn" / "tollvex-endpoint.json";
  // A port where something listens, and one where nothing does.
  const test::LoopbackListener listening;
  const std::string up = "127.0.0.1:" + std::to_string(listening.port());
  const std::string down = "127.0.0.1:1";

  const std::string purpose = "Agent Mnera uses Agent Tollvex for local-model embeddings and reasoning.\n";
  const std::string start_it =
      "Start Agent Tollvex: the engine finds it through that file as soon as it is published, without a restart.\n";
  const std::string meanwhile = "Until then the app opens and reads what is stored, but stores no new memory.";
  const struct {
    std::optional<std::string> base_url;
    std::optional<std::string> published;  // the endpoint file's content; nullopt: no file
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt,
       "Agent Tollvex is not running: no address is published in " + file.string() + ".\n" + purpose + start_it +
           meanwhile},
      {"  ", R"({"baseUrl": 7})",
       "Agent Tollvex is not running: no address is published in " + file.string() + ".\n" + purpose + start_it +
           meanwhile},
      {std::nullopt, R"({"baseUrl": "http://)" + down + R"(/", "token": "t"})",
       "Agent Tollvex was not reachable at " + down + ", the address published in " + file.string() + ".\n" + purpose +
           start_it + meanwhile},
      {std::nullopt, R"({"baseUrl": "http://)" + up + R"("})", std::nullopt},
      {"http://" + up + "/", std::nullopt, std::nullopt},
      {"http://" + down + "/api", R"({"baseUrl": "http://)" + up + R"("})",
       "Agent Tollvex was not reachable at " + down + "/api, the address in TOLLVEX_BASE_URL.\n" + purpose +
           "Start Agent Tollvex there, or start Agent Mnera without TOLLVEX_BASE_URL to find Agent Tollvex through the "
           "endpoint file it publishes.\n" +
           meanwhile},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", dir.path().string());
    env.set("TOLLVEX_BASE_URL", c.base_url);
    fs::remove(file);
    if (c.published) test::write_file(file, *c.published);
    EXPECT_EQ(tollvex_check(), c.expected)
        << c.base_url.value_or("(unset)") << " / " << c.published.value_or("(no file)");
    // Never the old advice, which the endpoint file makes untrue.
    EXPECT_EQ(tollvex_check().value_or("").find("set TOLLVEX_BASE_URL and restart"), std::string::npos);
  }
}

TEST(DockerCheck, MissingProgramAndFailingDaemon) {
  TempDir dir;
  ScopedEnv env;
  env.set("PATH", dir.path().string());
  ASSERT_TRUE(docker_check());
  EXPECT_TRUE(
      docker_check()->starts_with("Docker is not installed or not in PATH.\nPlease install Docker Desktop from "));

  // A docker whose --version works but whose daemon is down.
  const fs::path docker = dir.path() / "docker";
  std::ofstream(docker)
      << "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho 'Cannot connect to the daemon' >&2\nexit 1\n";
  fs::permissions(docker, fs::perms::owner_all);
  EXPECT_EQ(docker_check(),
            "Docker is installed but the daemon is not running.\nPlease start Docker Desktop and try again.\n\n"
            "Details: Cannot connect to the daemon\n");
  std::ofstream(docker, std::ios::trunc) << "#!/bin/sh\nexit 3\n";
  EXPECT_EQ(docker_check(),
            "Docker binary found but --version returned an error. Please check your Docker installation.");
}

TEST(SetupSwitches, MinimizedIsAWholeCaseSensitiveArgument) {
  EXPECT_TRUE(has_minimized_switch({"agent-mnera", "--minimized"}));
  EXPECT_TRUE(has_minimized_switch({"--minimized"}));
  EXPECT_FALSE(has_minimized_switch({"agent-mnera", "--Minimized", "--minimized=1"}));
}

}  // namespace
}  // namespace mnera::shell::startup_test
