// Start-up decisions and reports: run mode, compose file, the local-model and Docker checks.
#include <gtest/gtest.h>

#include <fstream>

#include "app/shell_app.h"
#include "app/startup_checks.h"
#include "host/halvorn_paths.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace mnera::shell {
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
  EXPECT_EQ(find_compose_file(dir.path() / "app" / "bin" / "agent-mnera"), (dir.path() / "app" / "docker-compose.yml").string());
  fs::remove(dir.path() / "app" / "docker-compose.yml");
  EXPECT_EQ(find_compose_file(dir.path() / "app" / "bin" / "agent-mnera"), "docker-compose.yml");
  env.set("AGENT_MNERA_COMPOSE_FILE", "");
  EXPECT_EQ(find_compose_file(dir.path() / "app" / "bin" / "agent-mnera"), "");
}

TEST(TollvexCheck, AddressTextAndMessage) {
  EXPECT_EQ(tollvex_address_text("http://127.0.0.1:11434/"), "127.0.0.1:11434");
  EXPECT_EQ(tollvex_address_text("http://http://https://h:1//"), "h:1");
  EXPECT_EQ(tollvex_address_text("http://127.0.0.1:11434/api"), "127.0.0.1:11434/api");
  EXPECT_EQ(tollvex_address_text("http://"), "");

  ScopedEnv env;
  env.set("TOLLVEX_BASE_URL", std::nullopt);
  EXPECT_EQ(tollvex_check(),
            "Agent Tollvex was not reachable at (TOLLVEX_BASE_URL is not set).\n"
            "Agent Mnera uses Agent Tollvex for local-model embeddings and reasoning.\n"
            "Install and start Agent Tollvex, then set TOLLVEX_BASE_URL and restart Agent Mnera.\n"
            "The app will still open \u2014 deterministic memory features work without it.");
  env.set("TOLLVEX_BASE_URL", "http://127.0.0.1:1/api");
  ASSERT_TRUE(tollvex_check());
  EXPECT_TRUE(tollvex_check()->starts_with("Agent Tollvex was not reachable at 127.0.0.1:1/api.\n"));
}

TEST(DockerCheck, MissingProgramAndFailingDaemon) {
  TempDir dir;
  ScopedEnv env;
  env.set("PATH", dir.path().string());
  ASSERT_TRUE(docker_check());
  EXPECT_TRUE(docker_check()->starts_with("Docker is not installed or not in PATH.\nPlease install Docker Desktop from "));

  // A docker whose --version works but whose daemon is down.
  const fs::path docker = dir.path() / "docker";
  std::ofstream(docker) << "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho 'Cannot connect to the daemon' >&2\nexit 1\n";
  fs::permissions(docker, fs::perms::owner_all);
  EXPECT_EQ(docker_check(),
            "Docker is installed but the daemon is not running.\nPlease start Docker Desktop and try again.\n\n"
            "Details: Cannot connect to the daemon\n");
  std::ofstream(docker, std::ios::trunc) << "#!/bin/sh\nexit 3\n";
  EXPECT_EQ(docker_check(), "Docker binary found but --version returned an error. Please check your Docker installation.");
}

TEST(SetupSwitches, MinimizedIsAWholeCaseSensitiveArgument) {
  EXPECT_TRUE(has_minimized_switch({"agent-mnera", "--minimized"}));
  EXPECT_TRUE(has_minimized_switch({"--minimized"}));
  EXPECT_FALSE(has_minimized_switch({"agent-mnera", "--Minimized", "--minimized=1"}));
}

}  // namespace
}  // namespace mnera::shell
