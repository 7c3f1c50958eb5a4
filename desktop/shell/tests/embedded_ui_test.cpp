// The UI bundle as the shell carries it: the compressed table against the built bundle, and the
// real UI in the shell's web view under its content security policy, talking to a real engine on
// the fixed engine port (private to the test's network namespace) and to the shell's commands.
#include <gtest/gtest.h>

#include <fstream>

#include "loopback_http.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "web_view.h"
#include "window/web_asset_table.h"
#include "window/web_assets.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::embedded_ui_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_view::TestWebView;

// The built UI bundle that the embedded table must mirror file for file.
const fs::path UI_DIST = MNERA_BUILD_DIR "/ui/dist";

// Reads the whole file as bytes; an unopenable file gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file in the bundle must be found under "/" plus its relative path with forward
// slashes, and must decode back to the same bytes. The equal counts then rule out extra table
// entries.
TEST(WebAssetTable, HoldsEveryBundleFileCompressedAndServesItBack) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(UI_DIST)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + fs::relative(entry.path(), UI_DIST).generic_string();
    auto asset = find_web_asset(key);
    ASSERT_TRUE(asset.has_value()) << key;
    EXPECT_EQ(asset->bytes, read_file(entry.path())) << key;
  }
  EXPECT_EQ(embedded_assets().size(), files);
  EXPECT_EQ(find_web_asset("/index.html")->media_type, "text/html");
  EXPECT_EQ(find_web_asset("/favicon.png")->media_type, "image/png");
  for (const auto& asset : embedded_assets()) {
    if (asset.path.ends_with(".js")) {
      EXPECT_EQ(asset.media_type, "text/javascript");
    }
    // Scripts and styles of some size shrink to a third or less.
    if ((asset.path.ends_with(".js") || asset.path.ends_with(".css")) && asset.size > 16384) {
      // Compressed size times three must not exceed the original size; files of 16384 bytes or
      // less are exempt.
      EXPECT_LE(asset.compressed.size() * 3, asset.size) << asset.path;
    }
  }
  // Lookup is exact. There is no index fallback for "/", no match without the leading slash, no
  // directory entry, and no case folding.
  for (const char* missing : {"/", "/nope.js", "index.html", "/assets/", "/INDEX.HTML"}) {
    EXPECT_FALSE(find_web_asset(missing).has_value()) << missing;
  }
}

// The policy as it must read on the wire, written out here on its own.
constexpr const char* EXPECTED_POLICY =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://localhost:9090 http://127.0.0.1:9090 "
    "http://localhost:3100 http://127.0.0.1:3100 ws://localhost:9090 ws://127.0.0.1:9090 http://127.0.0.1:8767 "
    "ws://127.0.0.1:8767; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
    "https://asset.localhost; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The real engine on 9090 with a model stand-in, and the UI loaded in the shell's web view.
class EmbeddedUiTest : public ::testing::Test {
 protected:
  // One engine serves the whole suite on port 9090. It gets a bare environment of its own: HOME
  // and data folder under a temp dir, the embedded backend, no discovery peers, and model calls
  // sent to the ModelStandin. PATH falls back to "/usr/bin:/bin" when unset.
  static void SetUpTestSuite() {
    home_ = new test::TempDir();
    standin_ = new test::ModelStandin(test::StandinOptions::with_token(""));
    const char* path = std::getenv("PATH");
    engine_ = new test::Process(
        test::Process::spawn(test::ProcessOptions{.argv = {test::bin_path("mnera-engine"), "9090"},
                                                  .inherit_env = false,
                                                  .env = {{"PATH", path != nullptr ? path : "/usr/bin:/bin"},
                                                          {"HOME", home_->path().string()},
                                                          {"MNERA_DATA_DIR", (home_->path() / "data").string()},
                                                          {"MNERA_BACKEND", "embedded"},
                                                          {"MNERA_DISCOVERY_PEERS", ""},
                                                          {"TOLLVEX_BASE_URL", standin_->base_url()}},
                                                  .stdout_mode = test::Output::capture,
                                                  .stderr_mode = test::Output::capture}));
    // Polls /health every 50 ms for up to 60 s. The engine's captured stderr is printed if it
    // never answers 200.
    ASSERT_TRUE(test::wait_until([] { return http_call("http://127.0.0.1:9090/health", std::nullopt).first == 200; },
                                 60s, 50ms))
        << engine_->stderr_text();
  }
  // The engine is stopped first, then the objects are freed in reverse order of creation.
  static void TearDownTestSuite() {
    engine_->stop();
    delete engine_;
    delete standin_;
    delete home_;
  }
  // Each test gets its own HOME and XDG_CONFIG_HOME under the shared temp dir and a freshly loaded
  // entry page.
  void SetUp() override {
    env_.set("HOME", (home_->path() / "home").string());
    env_.set("XDG_CONFIG_HOME", (home_->path() / "config").string());
    ASSERT_TRUE(view_.load(UI_ENTRY_URL));
  }

  // Runs `body` in the page until it answers true (or the limit passes).
  bool page_until(const std::string& body, std::chrono::milliseconds limit = 30s) {
    // Only a JSON true ends the wait; any other answer keeps polling until the limit.
    return test_loop::run_until([&] { return view_.run(body) == true; }, limit);
  }

  // Suite-wide objects live from SetUpTestSuite to TearDownTestSuite, so they are held by pointer
  // rather than as members of each test.
  static inline test::TempDir* home_ = nullptr;
  static inline test::ModelStandin* standin_ = nullptr;
  static inline test::Process* engine_ = nullptr;
  test::ScopedEnv env_;
  TestWebView view_;
};

// The page must run on the app's own scheme as a secure context. The entry page's header must
// match the policy byte for byte, while the favicon, a 192×192 image, carries none.
TEST_F(EmbeddedUiTest, EntryPageComesWithThePolicyFromTheAppsOwnSecureOrigin) {
  EXPECT_EQ(view_.run("return [location.origin, isSecureContext, document.title];"),
            json::array({"mnera-ui://localhost", true, "Agent Mnera"}));
  EXPECT_EQ(std::string(CONTENT_SECURITY_POLICY), EXPECTED_POLICY);
  EXPECT_EQ(view_.run("const r = await fetch('/index.html');"
                      " return [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')];"),
            json::array({200, "text/html", EXPECTED_POLICY}));
  // Only the entry page carries the policy.
  EXPECT_EQ(view_.run("const r = await fetch('/favicon.png'); const image = await createImageBitmap(await r.blob());"
                      " return [r.headers.get('content-security-policy'), image.width, image.height];"),
            json::array({nullptr, 192, 192}));
}

// script-src has no 'unsafe-inline', so the inline script is blocked and reported under
// script-src-elem. style-src allows it, so the inline colour applies.
TEST_F(EmbeddedUiTest, InlineScriptIsRefusedInlineStyleApplies) {
  EXPECT_EQ(view_.run(R"js(
    const violations = [];
    // The report comes as a task of its own, later under load: wait for it, for 10 s at most.
    const reported = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (e) => {
      violations.push(e.effectiveDirective);
      resolve();
    }));
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.append(script);
    const box = document.createElement('div');
    box.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.append(box);
    await Promise.race([reported, new Promise((r) => setTimeout(r, 10000))]);
    return [window.inlineRan === true, getComputedStyle(box).color, violations];
  )js"),
            json::array({false, "rgb(1, 2, 3)", json::array({"script-src-elem"})}));
}

TEST_F(EmbeddedUiTest, FetchReachesTheEngineButNoOtherHost) {
  const std::string probe = R"js(
    const violations = [];
    const seen = (e) => violations.push(e.blockedURI);
    document.addEventListener('securitypolicyviolation', seen);
    let outcome;
    try {
      const r = await fetch(url);
      outcome = 'status ' + r.status;
    } catch (e) {
      outcome = 'refused';
    }
    await new Promise((r) => setTimeout(r, 0));
    document.removeEventListener('securitypolicyviolation', seen);
    return [outcome, violations.length > 0];
  )js";
  const struct {
    const char* url;
    json expected;
  } cases[] = {
      {"http://127.0.0.1:9090/health", json::array({"status 200", false})},
      {"http://localhost:9090/health", json::array({"status 200", false})},
      {"http://localhost:8767/", json::array({"refused", true})},
      {"http://127.0.0.1:9091/", json::array({"refused", true})},
      {"https://example.com/", json::array({"refused", true})},
  };
  // The URL is handed to the script as the argument "url".
  for (const auto& c : cases) EXPECT_EQ(view_.run(probe, {{"url", c.url}}), c.expected) << c.url;
  EXPECT_EQ(view_.run(R"js(
    const violations = [];
    const reported = new Promise((r) => document.addEventListener('securitypolicyviolation', (e) => {
      violations.push(e.effectiveDirective);
      r();
    }));
    try { new WebSocket('ws://localhost:3100/'); } catch (e) {}
    await Promise.race([reported, new Promise((r) => setTimeout(r, 5000))]);
    return violations;
  )js"),
            json::array({"connect-src"}));
}

// A memory is stored through the engine's HTTP API before the page loads. The UI then has to show
// the engine ready, the embedded run mode the engine was started with, and that stored memory.
TEST_F(EmbeddedUiTest, TheRealUiShowsTheEngineAndAnswersFromTheShell) {
  auto [status, answer] =
      http_call("http://127.0.0.1:9090/api/v1/remember",
                R"({"content": "The embedded UI reads this memory through the engine.", "type": "fact"})", "", 30000);
  ASSERT_EQ(status, 200) << answer;
  // Reloading makes the UI fetch the engine's data after the memory exists.
  ASSERT_TRUE(view_.load(UI_ENTRY_URL));
  EXPECT_TRUE(page_until("return document.body.innerText.includes('Ready');"))
      << view_.run("return document.body.innerText;");
  view_.run("location.hash = '#/settings';");
  EXPECT_TRUE(page_until("return /Run mode\\s*embedded/.test(document.body.innerText);"))
      << view_.run("return document.body.innerText;");
  view_.run("location.hash = '#/memories';");
  EXPECT_TRUE(page_until("return document.body.innerText.includes('The embedded UI reads this memory');"))
      << view_.run("return document.body.innerText;");
}

// The download folder is pointed at Exports, which does not exist yet. The export has to create it
// and save a non-empty file there.
TEST_F(EmbeddedUiTest, TheUisExportIsSavedAsADownload) {
  const fs::path folder = home_->path() / "Exports";
  fs::create_directories(home_->path() / "config");
  std::ofstream(home_->path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << folder.string() << "\"\n";
  g_reload_user_special_dirs_cache();
  view_.run("location.hash = '#/transfer';");
  // The click happens only once the Export button is found, and returning true right after it
  // keeps the button from being clicked twice.
  ASSERT_TRUE(
      page_until("const b = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Export');"
                 " if (!b) return false; b.click(); return true;"));
  ASSERT_TRUE(page_until("return document.body.innerText.includes('Saved to ');"))
      << view_.run("return document.body.innerText;");
  const std::string text = view_.run("return document.body.innerText;").get<std::string>();
  // 9 is the length of "Saved to "; the path runs from there to the end of that line.
  const auto at = text.find("Saved to ") + 9;
  const fs::path saved = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(saved.parent_path(), folder);
  EXPECT_GT(fs::file_size(saved), 0u);
}

}  // namespace
}  // namespace mnera::shell::embedded_ui_test
