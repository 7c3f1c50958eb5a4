// Smoke test in the shell's own kind of web view (WebKitGTK under Xvfb): the built UI, served with
// the shell's content security policy, mounts the assistant panel and connects it through the
// host WebSocket to the assistant stand-in on its fixed address 127.0.0.1:8767.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "main_loop.h"
#include "orvane_standin.h"
#include "web_view.h"
#include "window/web_assets.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::assistant_webview_test {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr const char* SECRET = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Stands in for the shell's command dispatcher: discovery finds the engine, the keyring holds SECRET.
constexpr const char* FAKE_SHELL = R"js(
Object.defineProperty(window, "__MNERA_IPC__", { value: Object.freeze({
  invoke: async (name) => {
    if (name === "discover_orvane_engine")
      return { available: true, compatible: true, version: "smoke", protocol: 1, reason: null, foreign_engine: false };
    if (name === "get_orvane_host_secret") return "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    throw "Command " + name + " not found";
  },
  listen: () => () => {},
}) });
)js";

// Serves the UI bundle on an ephemeral loopback port with the shell's content security policy.
constexpr const char* SERVE_UI = R"js(
const http = require("node:http"), fs = require("node:fs"), path = require("node:path");
const [dist, csp] = process.argv.slice(1);
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
http.createServer((req, res) => {
  let p = path.normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
  let file = path.join(dist, p === "/" ? "index.html" : p);
  if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, "index.html");
  res.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream", "content-security-policy": csp });
  res.end(fs.readFileSync(file));
}).listen(0, "127.0.0.1", function () { console.log("Listening on http://127.0.0.1:" + this.address().port); });
)js";

TEST(AssistantWebView, ThePanelMountsAndConnectsInTheShellsWebView) {
  const fs::path dist = MNERA_BUILD_DIR "/ui/dist";
  ASSERT_TRUE(fs::exists(dist / "index.html")) << "the UI bundle is not built in " << dist;
  if (test_orvane::bind_loopback_port(8767) == 0) GTEST_SKIP() << "127.0.0.1:8767 is in use by another program";
  auto [standin, standin_url] = test_orvane::start_standin({"--port", "8767", "--secret", SECRET});
  ASSERT_EQ(standin_url, "http://127.0.0.1:8767");
  auto server = test::Process::spawn({.argv = {"node", "-e", SERVE_UI, dist.string(), CONTENT_SECURITY_POLICY}});
  const std::string origin = test_orvane::listening_url(server);

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(FAKE_SHELL, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  test_view::TestWebView page(WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content)));
  g_object_unref(content);
  ASSERT_TRUE(page.load(origin + "/"));

  // Polls `body` (run as an async function) until it answers true.
  const auto eventually = [&](const std::string& body, milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (page.run(body) == true) return true;
      test_loop::run_until([] { return false; }, milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(eventually("return !!document.querySelector('[aria-label=\"Open Agent Sorvik\"]');", seconds(30)))
      << "the launcher never appeared";
  page.run("document.querySelector('[aria-label=\"Open Agent Sorvik\"]').click();");
  EXPECT_TRUE(
      eventually("return !!document.querySelector('section.orvane-panel[aria-label=\"Assistant\"]');", seconds(10)));
  EXPECT_TRUE(eventually(
      "return document.querySelector('[data-testid=\"agent-sorvik-host-status\"]')?.textContent === 'Ready';",
      seconds(30)))
      << page.run("return document.querySelector('[data-testid=\"agent-sorvik-host-status\"]')?.title;");
}

}  // namespace
}  // namespace mnera::shell::assistant_webview_test
