// The page bridge through the real web view: commands invoked from the app's own page, answered as
// resolved values or rejections whose reason is the plain message text.
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/test_support.h"
#include "web_assets.h"
#include "page_bridge.h"
#include "web_view.h"

namespace mnera::shell {
namespace {

using nlohmann::json;
using test_view::TestWebView;

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (home_.path() / "home").string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    ASSERT_TRUE(view_.load(UI_ENTRY_URL));
  }
  test::TempDir home_;
  test::ScopedEnv env_;
  TestWebView view_;
};

json rejected(const std::string& reason) { return {{"ok", false}, {"type", "string"}, {"reason", reason}}; }
json resolved(const json& value) { return {{"ok", true}, {"value", value}}; }

TEST_F(PageBridgeTest, CommandsAnswerThePageWithValuesOrPlainMessages) {
  const struct {
    const char* command;
    json args;
    json expected;
  } cases[] = {
      {"is_release_build", json::object(), resolved(true)},
      {"get_runtime_mode", {{"mode", "docker"}}, resolved("embedded")},
      {"autostart_status", json::object(), resolved(false)},
      {"set_runtime_mode", {{"mode", "DOCKER"}}, resolved(true)},
      {"set_runtime_mode", {{"mode", " docker"}}, resolved(false)},
      {"get_logs", json::object(),
       rejected("invalid args `service` for command `get_logs`: command get_logs missing required key service")},
      {"get_logs", {{"service", "engine"}, {"lines", -1}},
       rejected("invalid args `lines` for command `get_logs`: invalid value: integer `-1`, expected u32")},
      {"integrations_apply", {{"wsl", true}},
       rejected("invalid args `clients` for command `integrations_apply`: command integrations_apply missing required key clients")},
      {"integrations_apply", {{"clients", {"claude"}}, {"wsl", "yes"}},
       rejected("invalid args `wsl` for command `integrations_apply`: invalid type: string \"yes\", expected a boolean")},
      {"autostart_set", json::object(),
       rejected("invalid args `enabled` for command `autostart_set`: command autostart_set missing required key enabled")},
      {"autostart_set", {{"enabled", true}}, rejected("start at login is only available on Windows")},
      {"restart_service", json::object(),
       rejected("invalid args `name` for command `restart_service`: command restart_service missing required key name")},
      {"start_stack", json::object(), rejected("Docker stack is not available in production builds")},
      {"set_llm_provider_config", {{"config", {{"ollama_url", "x"}}}},
       rejected("invalid args `config` for command `set_llm_provider_config`: missing field `provider`")},
      {"Get_status", json::object(), rejected("Command Get_status not found")},
      {"restart_orvane_engine", json::object(), rejected("Command restart_orvane_engine not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(view_.invoke(c.command, c.args), c.expected) << c.command << " " << c.args;

  // Raw bytes instead of named arguments.
  EXPECT_EQ(view_.run("try { await window.__MNERA_IPC__.invoke('get_logs', new Uint8Array([1, 2])); }"
                      " catch (e) { return e; }"),
            "invalid args `service` for command `get_logs`: command get_logs expected a value for key service but the IPC "
            "call used a bytes payload");
  // Two task calls at once both answer.
  EXPECT_EQ(view_.run("const all = await Promise.allSettled([window.__MNERA_IPC__.invoke('stop_stack'),"
                      " window.__MNERA_IPC__.invoke('start_stack')]); return all.map((r) => r.reason);"),
            json::array({"Docker stack is not available in production builds", "Docker stack is not available in production builds"}));
}

TEST_F(PageBridgeTest, EventsReachListenersAsStructuredValues) {
  view_.run("window.got = []; window.__MNERA_IPC__.listen('deep-link://new-url', (p) => window.got.push(p));");
  const std::string tricky = "agent-mnera://x?\"');alert(1)//\u2028";
  emit_page_event(view_.view(), "deep-link://new-url", json::array({tricky}).dump());
  ASSERT_TRUE(test_loop::run_until([&] { return view_.run("return window.got.length;") == 1; }));
  EXPECT_EQ(view_.run("return window.got;"), json::array({json::array({tricky})}));
}

}  // namespace
}  // namespace mnera::shell
