// The command dispatcher without a web view: argument reading with its exact texts, inline and
// task commands, one answer per call, and the five small commands of the dispatcher itself.
#include "commands/command_dispatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "main_loop.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::command_dispatcher_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int answers = 0;
  CommandAnswer answer;
  std::thread::id thread;
};

// Calls `name` and runs the main loop until it is answered; fails the test on a second answer.
Outcome call(const std::string& name, const CommandPayload& payload) {
  auto outcome = std::make_shared<Outcome>();
  const bool handled = invoke_handler(name, payload, [outcome](CommandAnswer answer) {
    ++outcome->answers;
    outcome->answer = std::move(answer);
    outcome->thread = std::this_thread::get_id();
  });
  EXPECT_TRUE(handled) << name;
  EXPECT_TRUE(test_loop::run_until([&] { return outcome->answers > 0; })) << name;
  // Anything else that the loop has ready runs too, so a second answer would be seen.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(outcome->answers, 1) << name;
  return *outcome;
}

Outcome call_with(const std::string& name, const json& args) { return call(name, CommandPayload{args, false}); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (home_.path() / "home").string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
  }
  fs::path config_dir() const { return home_.path() / "config" / "agent-mnera"; }

  test::TempDir home_;
  test::ScopedEnv env_;
};

TEST_F(DispatcherTest, ArgumentFailuresNameKeyCommandAndCause) {
  const struct {
    const char* command;
    json args;
    const char* message;
  } cases[] = {
      {"get_logs", json::object(),
       "invalid args `service` for command `get_logs`: command get_logs missing required key service"},
      {"get_logs",
       {{"service", "engine"}, {"lines", -1}},
       "invalid args `lines` for command `get_logs`: invalid value: integer `-1`, expected u32"},
      {"get_logs",
       {{"service", "engine"}, {"lines", 4294967296ULL}},
       "invalid args `lines` for command `get_logs`: invalid value: integer `4294967296`, expected u32"},
      {"get_logs",
       {{"service", "engine"}, {"lines", 1.5}},
       "invalid args `lines` for command `get_logs`: invalid type: floating point `1.5`, expected u32"},
      {"get_logs",
       {{"service", "engine"}, {"lines", "10"}},
       "invalid args `lines` for command `get_logs`: invalid type: string \"10\", expected u32"},
      {"get_logs",
       {{"service", 7}},
       "invalid args `service` for command `get_logs`: invalid type: integer `7`, expected a string"},
      {"restart_service", json::object(),
       "invalid args `name` for command `restart_service`: command restart_service missing required key name"},
      {"integrations_apply",
       {{"wsl", "yes"}},
       "invalid args `clients` for command `integrations_apply`: command integrations_apply missing required key "
       "clients"},
      {"integrations_apply",
       {{"clients", {"claude", 3}}},
       "invalid args `clients` for command `integrations_apply`: invalid type: integer `3`, expected a string"},
      {"integrations_apply",
       {{"clients", "claude"}},
       "invalid args `clients` for command `integrations_apply`: invalid type: string \"claude\", expected a sequence"},
      {"integrations_apply",
       {{"clients", {"claude"}}, {"wsl", "yes"}},
       "invalid args `wsl` for command `integrations_apply`: invalid type: string \"yes\", expected a boolean"},
      {"autostart_set", json::object(),
       "invalid args `enabled` for command `autostart_set`: command autostart_set missing required key enabled"},
      {"autostart_set",
       {{"enabled", 1}},
       "invalid args `enabled` for command `autostart_set`: invalid type: integer `1`, expected a boolean"},
      {"set_runtime_mode",
       {{"mode", nullptr}},
       "invalid args `mode` for command `set_runtime_mode`: invalid type: null, expected a string"},
      {"set_llm_provider_config",
       {{"config", {{"ollama_url", ""}}}},
       "invalid args `config` for command `set_llm_provider_config`: missing field `provider`"},
      {"set_llm_provider_config",
       {{"config", json::array({"a", "b", "c", "d"})}},
       "invalid args `config` for command `set_llm_provider_config`: invalid length 4, expected struct "
       "LlmProviderConfig with 5 elements"},
      // A payload that is not an object has no members.
      {"set_runtime_mode", json::array({"docker"}),
       "invalid args `mode` for command `set_runtime_mode`: command set_runtime_mode missing required key mode"},
  };
  for (const auto& c : cases) {
    const Outcome out = call_with(c.command, c.args);
    EXPECT_FALSE(out.answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(out.answer.message, c.message) << c.args;
  }
  // A bytes payload cannot carry named arguments.
  const Outcome bytes = call("get_logs", CommandPayload{json(), true});
  EXPECT_EQ(
      bytes.answer.message,
      "invalid args `service` for command `get_logs`: command get_logs expected a value for key service but the IPC "
      "call used a bytes payload");
  // The file is untouched when the record is refused.
  EXPECT_FALSE(fs::exists(config_dir() / "llm-provider.json"));
}

TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownNamesAreLeftToTheCaller) {
  for (const char* name : {"Get_status", "get_status ", "", "restart_orvane_engine"}) {
    bool answered = false;
    EXPECT_FALSE(invoke_handler(name, {}, [&](CommandAnswer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(command_not_found("Get_status").message, "Command Get_status not found");
}

TEST_F(DispatcherTest, SmallCommandsIgnoreExtraMembers) {
  const json noise = {{"mode", "docker"}, {"enabled", "x"}};
  const struct {
    const char* command;
    CommandAnswer expected;
  } cases[] = {
      {"is_release_build", CommandAnswer::success(true)},
      {"autostart_status", CommandAnswer::success(false)},
      {"get_runtime_mode", CommandAnswer::success("embedded")},
      {"start_stack", CommandAnswer::failure("Docker stack is not available in production builds")},
      {"stop_stack", CommandAnswer::failure("Docker stack is not available in production builds")},
  };
  for (const auto& c : cases) {
    const Outcome out = call_with(c.command, noise);
    EXPECT_EQ(out.answer.ok, c.expected.ok) << c.command;
    EXPECT_EQ(out.answer.value, c.expected.value) << c.command;
    EXPECT_EQ(out.answer.message, c.expected.message) << c.command;
  }
  for (bool enabled : {true, false}) {
    const Outcome out = call_with("autostart_set", {{"enabled", enabled}});
    EXPECT_EQ(out.answer.message, "start at login is only available on Windows");
  }
  // Once its argument is read, restart_service gets the stack refusal.
  EXPECT_EQ(call_with("restart_service", {{"name", "engine"}}).answer.message,
            "Docker stack is not available in production builds");
}

TEST_F(DispatcherTest, RuntimeModeIsStoredLowerCasedOrRefused) {
  const fs::path file = config_dir() / "runtime-mode";
  // The folder does not exist yet: it is created.
  EXPECT_EQ(call_with("set_runtime_mode", {{"mode", "embedded"}}).answer.value, true);
  EXPECT_EQ(read_file(file), "embedded");
  const struct {
    const char* mode;
    bool stored;
    const char* content;
  } cases[] = {
      {"DOCKER", true, "docker"},
      {" docker", false, "docker"},
      {"Embedded", true, "embedded"},
      {"podman", false, "embedded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_with("set_runtime_mode", {{"mode", c.mode}}).answer.value, c.stored) << c.mode;
    EXPECT_EQ(read_file(file), c.content) << c.mode;
  }
  EXPECT_EQ(call_with("get_runtime_mode", json::object()).answer.value, "embedded");
  // A config folder that cannot be created answers false.
  fs::create_directories(home_.path() / "config");
  fs::remove_all(config_dir());
  std::ofstream(config_dir()) << "a file where the folder belongs";
  EXPECT_EQ(call_with("set_runtime_mode", {{"mode", "docker"}}).answer.value, false);
}

TEST_F(DispatcherTest, ProviderSettingsRoundTripThroughTheCommands) {
  EXPECT_EQ(
      call_with("get_llm_provider_config", json::object()).answer.value.dump(),
      R"({"provider":"","ollama_url":"http://127.0.0.1:11434","lm_studio_url":"http://127.0.0.1:1234","openai_api_key":"","anthropic_api_key":""})");
  const json config = {{"provider", " openai "},   {"ollama_url", "u"},       {"lm_studio_url", "v"},
                       {"openai_api_key", "sk-ü"}, {"anthropic_api_key", ""}, {"extra", {{"x", 1}}}};
  EXPECT_EQ(call_with("set_llm_provider_config", {{"config", config}}).answer.value, true);
  const fs::path file = config_dir() / "llm-provider.json";
  EXPECT_EQ(
      read_file(file),
      R"({"provider":" openai ","ollama_url":"u","lm_studio_url":"v","openai_api_key":"sk-ü","anthropic_api_key":""})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call_with("get_llm_provider_config", json::object()).answer.value["provider"], " openai ");
}

TEST_F(DispatcherTest, InlineAnswersBeforeReturningTasksAnswerOnTheMainThread) {
  bool answered = false;
  ASSERT_TRUE(invoke_handler("is_release_build", {}, [&](CommandAnswer) { answered = true; }));
  EXPECT_TRUE(answered);

  // Two task calls at once both run and both answer, each once, on this (the main) thread.
  std::atomic<int> answers{0};
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(invoke_handler("integrations_status", {}, [&](CommandAnswer) {
      ++answers;
      threads.push_back(std::this_thread::get_id());
    }));
  }
  ASSERT_TRUE(test_loop::run_until([&] { return answers == 2; }));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  // A task whose arguments fail answers with the argument message only.
  EXPECT_EQ(call_with("restart_service", json::object()).thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace mnera::shell::command_dispatcher_test
