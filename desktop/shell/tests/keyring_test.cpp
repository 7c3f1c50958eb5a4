// The host secret in a real Secret Service: gnome-keyring-daemon, unlocked, with its keyrings in a
// temporary folder, on the test's private session bus.
#include <gtest/gtest.h>

#include <string>

#include "commands/keyring.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "web_view.h"
#include "window/web_assets.h"

namespace mnera::shell {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::ProcessOptions;

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("XDG_RUNTIME_DIR", home_.path().string());
    daemon_.emplace(Process::spawn(ProcessOptions{
        .argv = {"sh", "-c", "printf keyring-test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
        .stdout_mode = test::Output::discard,
        .stderr_mode = test::Output::discard}));
    ASSERT_TRUE(test::wait_until([] { return bus_has("org.freedesktop.secrets"); }, 30s, 50ms));
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
  }

  static bool bus_has(const std::string& name) {
    Process query = Process::spawn(ProcessOptions{
        .argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                 "--method", "org.freedesktop.DBus.NameHasOwner", name}});
    query.wait_for(10s);
    return query.stdout_text().find("true") != std::string::npos;
  }

  static std::string secret_tool_lookup() {
    Process lookup = Process::spawn(ProcessOptions{
        .argv = {"secret-tool", "lookup", "service", "com.velmoric.halvorn", "username", "orvane-host-secret"}});
    lookup.wait_for(10s);
    return lookup.stdout_text();
  }

  test::TempDir home_;
  test::ScopedEnv env_;
  std::optional<Process> daemon_;
};

TEST_F(KeyringTest, HostSecretIsCreatedOnceAndReadBackAsStored) {
  auto first = get_orvane_host_secret();
  ASSERT_EQ(first.index(), 0u) << std::get<1>(first);
  const std::string secret = std::get<0>(first);
  EXPECT_TRUE(secret.size() == 64 && secret.find_first_not_of("0123456789abcdef") == std::string::npos) << secret;
  EXPECT_EQ(secret_tool_lookup(), secret);  // another keyring client finds the same item
  auto second = get_orvane_host_secret();
  ASSERT_EQ(second.index(), 0u);
  EXPECT_EQ(std::get<0>(second), secret);
  // The page gets it through the shell's command.
  {
    test_view::TestWebView view;
    ASSERT_TRUE(view.load(UI_ENTRY_URL));
    EXPECT_EQ(view.invoke("get_orvane_host_secret", nlohmann::json::object()),
              (nlohmann::json{{"ok", true}, {"value", secret}}));
  }

  // What another program stored is answered unchanged, or refused when blank (and then kept).
  const KeyringEntry entry(HOST_SECRET_ENTRY);
  const struct {
    std::string stored;
    std::variant<std::string, std::string> expected;
  } cases[] = {
      {"from-sibling\n", std::variant<std::string, std::string>(std::in_place_index<0>, "from-sibling\n")},
      {"   ", std::variant<std::string, std::string>(std::in_place_index<1>, "the stored Agent Sorvik host secret is empty")},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(entry.store(c.stored), std::nullopt);
    EXPECT_EQ(get_orvane_host_secret(), c.expected) << c.stored;
    auto kept = entry.read();
    ASSERT_EQ(kept.index(), 0u);
    EXPECT_EQ(std::get<KeyringRead>(kept).value, c.stored);
  }
}

}  // namespace
}  // namespace mnera::shell
