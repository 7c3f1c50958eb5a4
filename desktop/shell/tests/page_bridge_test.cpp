// The page bridge through the real web view: commands invoked from the app's own page, answered as
// resolved values or rejections whose reason is the plain message text.
#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_env.h"
#include "support/test_support.h"
#include "web_view.h"
#include "window/page_bridge.h"
#include "window/web_assets.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::page_bridge_test {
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
      {"get_logs",
       {{"service", "engine"}, {"lines", -1}},
       rejected("invalid args `lines` for command `get_logs`: invalid value: integer `-1`, expected u32")},
      {"integrations_apply",
       {{"wsl", true}},
       rejected("invalid args `clients` for command `integrations_apply`: command integrations_apply missing required "
                "key clients")},
      {"integrations_apply",
       {{"clients", {"claude"}}, {"wsl", "yes"}},
       rejected(
           "invalid args `wsl` for command `integrations_apply`: invalid type: string \"yes\", expected a boolean")},
      {"autostart_set", json::object(),
       rejected(
           "invalid args `enabled` for command `autostart_set`: command autostart_set missing required key enabled")},
      {"autostart_set", {{"enabled", true}}, rejected("start at login is only available on Windows")},
      {"restart_service", json::object(),
       rejected(
           "invalid args `name` for command `restart_service`: command restart_service missing required key name")},
      {"start_stack", json::object(), rejected("Docker stack is not available in production builds")},
      {"set_llm_provider_config",
       {{"config", {{"ollama_url", "x"}}}},
       rejected("invalid args `config` for command `set_llm_provider_config`: missing field `provider`")},
      {"Get_status", json::object(), rejected("Command Get_status not found")},
      {"restart_orvane_engine", json::object(), rejected("Command restart_orvane_engine not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(view_.invoke(c.command, c.args), c.expected) << c.command << " " << c.args;

  // Raw bytes instead of named arguments.
  EXPECT_EQ(
      view_.run("try { await window.__MNERA_IPC__.invoke('get_logs', new Uint8Array([1, 2])); }"
                " catch (e) { return e; }"),
      "invalid args `service` for command `get_logs`: command get_logs expected a value for key service but the IPC "
      "call used a bytes payload");
  // Two task calls at once both answer.
  EXPECT_EQ(view_.run("const all = await Promise.allSettled([window.__MNERA_IPC__.invoke('stop_stack'),"
                      " window.__MNERA_IPC__.invoke('start_stack')]); return all.map((r) => r.reason);"),
            json::array({"Docker stack is not available in production builds",
                         "Docker stack is not available in production builds"}));
}

// Whatever reaches the command channel, the call ends as an answer: a malformed one as a rejection
// that says what is wrong, and the shell goes on answering.
TEST_F(PageBridgeTest, MalformedCallsAreRejectedWithTheirReason) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const struct {
    json message;  // what the page posts, as a JSON value (a string is sent as that string)
    json expected;
  } cases[] = {
      {42, rejected("malformed command call: the message is not a string")},
      {json::object(), rejected("malformed command call: the message is not a string")},
      {"not json", rejected("malformed command call: the message is not JSON")},
      {"", rejected("malformed command call: the message is not JSON")},
      {"[\"is_release_build\"]", rejected("malformed command call: the message is not a JSON object")},
      {R"({"args": {}})", rejected("malformed command call: `name` must be a string")},
      {R"({"name": 7})", rejected("malformed command call: `name` must be a string")},
      {R"({"name": "is_release_build", "bytes": "yes"})",
       rejected("malformed command call: `bytes` must be a boolean")},
      {R"({"name": "get_logs", "bytes": 1, "args": {"service": "x", "lines": 1}})",
       rejected("malformed command call: `bytes` must be a boolean")},
      {R"({"name": "set_runtime_mode", "args": )" + deep + "}",
       rejected("malformed command call: nesting deeper than 256 levels")},
      {R"({"name": "set_runtime_mode", "args": {"mode": 1e400}})",
       rejected("malformed command call: number out of range: '1e400'")},
      {R"({"name": "set_runtime_mode", "args": {"mode": ")" + std::string(1 << 20, 'd') + "\"}}",
       rejected("malformed command call: larger than 1048576 bytes")},
      // Members of the right shape but no use are ignored.
      {R"({"name": "is_release_build", "bytes": null, "args": 5})", resolved(true)},
      {R"({"name": "is_release_build", "bytes": false})", resolved(true)},
  };
  for (const auto& c : cases) {
    const json answer = view_.run(R"js(try {
  const answer = JSON.parse(await window.webkit.messageHandlers.mneraIpc.postMessage(message));
  return answer.ok ? { ok: true, value: answer.value } : { ok: false, type: typeof answer.error, reason: answer.error };
} catch (e) {
  return { exception: String(e) };
})js",
                                  {{"message", c.message}});
    EXPECT_EQ(answer, c.expected) << c.message.dump().substr(0, 200);
  }
  // The page's own invoke refuses an oversized call before it is sent.
  EXPECT_EQ(view_.invoke("set_runtime_mode", {{"mode", std::string(1 << 20, 'd')}}),
            rejected("malformed command call: larger than 1048576 bytes"));
  EXPECT_EQ(view_.invoke("is_release_build", json::object()), resolved(true));
}

TEST_F(PageBridgeTest, ProviderSettingsRoundTripFromThePage) {
  const json config = {{"provider", "anthropic"}, {"ollama_url", "http://127.0.0.1:11434"}, {"lm_studio_url", ""},
                       {"openai_api_key", ""},    {"anthropic_api_key", "sk-ant-\u00e9"},   {"unused", 1}};
  EXPECT_EQ(view_.invoke("set_llm_provider_config", {{"config", config}}), resolved(true));
  json expected = config;
  expected.erase("unused");
  EXPECT_EQ(view_.invoke("get_llm_provider_config", json::object()), resolved(expected));
  const std::filesystem::path file = home_.path() / "config" / "agent-mnera" / "llm-provider.json";
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "{\"provider\":\"anthropic\",\"ollama_url\":\"http://127.0.0.1:11434\",\"lm_studio_url\":\"\","
            "\"openai_api_key\":\"\",\"anthropic_api_key\":\"sk-ant-\u00e9\"}");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(PageBridgeTest, EventsReachListenersAsStructuredValues) {
  view_.run("window.got = []; window.__MNERA_IPC__.listen('deep-link://new-url', (p) => window.got.push(p));");
  const std::string tricky = "agent-mnera://x?\"');alert(1)//\u2028";
  emit_page_event(view_.view(), "deep-link://new-url", json::array({tricky}).dump());
  ASSERT_TRUE(test_loop::run_until([&] { return view_.run("return window.got.length;") == 1; }));
  EXPECT_EQ(view_.run("return window.got;"), json::array({json::array({tricky})}));
}

// An event sent before anyone listens waits for the first listener of its name (a link that
// started the app arrives while the page is still starting). The page itself listens for opened
// links already, so the test uses an event of its own.
TEST_F(PageBridgeTest, EventsBeforeTheFirstListenerWaitForIt) {
  emit_page_event(view_.view(), "early-event", json::array({"agent-mnera://settings"}).dump());
  emit_page_event(view_.view(), "other-event", json::array({1}).dump());
  // An outside argument is bytes: invalid UTF-8 arrives as U+FFFD, the rest unchanged.
  emit_page_event(view_.view(), "early-event", "[\"agent-mnera://open/\xff\"]");
  view_.run("window.got = []; window.__MNERA_IPC__.listen('early-event', (p) => window.got.push(p));");
  ASSERT_TRUE(test_loop::run_until([&] { return view_.run("return window.got.length;") == 2; }));
  EXPECT_EQ(view_.run("return window.got;"),
            json::array({json::array({"agent-mnera://settings"}), json::array({"agent-mnera://open/\uFFFD"})}));
  // Heard once: a second listener gets only what comes later.
  view_.run("window.late = []; window.__MNERA_IPC__.listen('early-event', (p) => window.late.push(p));");
  emit_page_event(view_.view(), "early-event", json::array({"agent-mnera://memories"}).dump());
  ASSERT_TRUE(test_loop::run_until([&] { return view_.run("return window.late.length;") == 1; }));
  EXPECT_EQ(view_.run("return [window.got.length, window.late];"),
            json::array({3, json::array({json::array({"agent-mnera://memories"})})}));
}

TEST_F(PageBridgeTest, PagesOfOtherOriginsCannotCall) {
  // The shell keeps navigation on its own origin; lift that lock to get a foreign page at all.
  const guint lifted = g_signal_handlers_disconnect_matched(
      view_.view(), static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
      g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr, nullptr);
  ASSERT_EQ(lifted, 1u);
  ASSERT_TRUE(view_.load("data:text/html,<p>elsewhere</p>"));
  EXPECT_EQ(view_.run("return [location.protocol, typeof window.__MNERA_IPC__];"), json::array({"data:", "undefined"}));
  // The channel itself answers such a page with a refusal and runs nothing.
  EXPECT_EQ(view_.run("const text = await window.webkit.messageHandlers.mneraIpc.postMessage("
                      "JSON.stringify({ name: 'set_runtime_mode', args: { mode: 'docker' } }));"
                      " return JSON.parse(text);"),
            (json{{"ok", false}, {"error", "commands are only accepted from the app's own pages"}}));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "config" / "agent-mnera" / "runtime-mode"));
}

}  // namespace
}  // namespace mnera::shell::page_bridge_test
