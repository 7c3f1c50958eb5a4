// The host secret in a real Secret Service: gnome-keyring-daemon, unlocked, with its keyrings in a
// temporary folder, on the test's private session bus. And a Secret Service that stops answering
// in the middle of a call: the call ends within its limit while the main loop runs on.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "commands/command_dispatcher.h"
#include "commands/keyring.h"
#include "main_loop.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "web_view.h"
#include "window/web_assets.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::keyring_test {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::ProcessOptions;

// One call of the page's command, started with `limit`: its answer lands in the record.
struct PendingCall {
  bool answered = false;
  CommandAnswer answer;
};
std::shared_ptr<PendingCall> start_host_secret_call(std::chrono::milliseconds limit) {
  auto call = std::make_shared<PendingCall>();
  const bool handled = invoke_handler(
      "get_orvane_host_secret", CommandPayload{nlohmann::json::object(), false},
      [call](CommandAnswer answer) {
        EXPECT_FALSE(call->answered) << "answered twice";
        call->answered = true;
        call->answer = std::move(answer);
      },
      CommandContext{.keyring_limit = limit});
  EXPECT_TRUE(handled);
  return call;
}

// Runs the main loop until `call` is answered; answers how many 20 ms ticks the loop ran meanwhile.
int run_until_answered(const PendingCall& call) {
  int ticks = 0;
  const guint tick = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  EXPECT_TRUE(test_loop::run_until([&] { return call.answered; }, 60s));
  g_source_remove(tick);
  return ticks;
}

// True when `name` has an owner on the session bus.
bool bus_has(const std::string& name) {
  Process query = Process::spawn(
      ProcessOptions{.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name}});
  query.wait_for(10s);
  return query.stdout_text().find("true") != std::string::npos;
}

// The process that owns `name` on the session bus, 0 when none does.
pid_t bus_owner_pid(const std::string& name) {
  Process query = Process::spawn(ProcessOptions{
      .argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
               "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
      .stderr_mode = test::Output::discard});
  query.wait_for(10s);
  const std::string out = query.stdout_text();  // "(uint32 1234,)"
  const auto at = out.find("uint32 ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(out.substr(at + 7)));
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("XDG_RUNTIME_DIR", home_.path().string());
    daemon_.emplace(Process::spawn(ProcessOptions{
        .argv = {"sh", "-c",
                 "printf keyring-test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
        .stdout_mode = test::Output::discard,
        .stderr_mode = test::Output::discard}));
    ASSERT_TRUE(test::wait_until([] { return bus_has("org.freedesktop.secrets"); }, 30s, 50ms));
  }
  void TearDown() override {
    // libsecret keeps its connection to the service (and the session opened with it) for the
    // process; the next test's service is another one.
    secret_service_disconnect();
    // The daemon runs in the pipeline's child, not as the started shell itself.
    if (const pid_t owner = bus_owner_pid("org.freedesktop.secrets"); owner > 0) {
      ::kill(owner, SIGCONT);
      ::kill(owner, SIGTERM);
    }
    if (daemon_) daemon_->stop();
    EXPECT_TRUE(test::wait_until([] { return !bus_has("org.freedesktop.secrets"); }, 30s));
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
      {"   ",
       std::variant<std::string, std::string>(std::in_place_index<1>, "the stored Agent Sorvik host secret is empty")},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(entry.store(c.stored), std::nullopt);
    EXPECT_EQ(get_orvane_host_secret(), c.expected) << c.stored;
    auto kept = entry.read();
    ASSERT_EQ(kept.index(), 0u);
    EXPECT_EQ(std::get<KeyringRead>(kept).value, c.stored);
  }

  // The daemon is stopped (SIGSTOP) while the secret is asked for: the call ends at its limit with
  // the read failure, the loop running meanwhile; once the daemon runs again, so do the calls.
  const pid_t keyring_daemon = bus_owner_pid("org.freedesktop.secrets");
  ASSERT_GT(keyring_daemon, 0);
  ASSERT_EQ(::kill(keyring_daemon, SIGSTOP), 0);
  auto call = start_host_secret_call(std::chrono::seconds(1));
  EXPECT_FALSE(call->answered);
  EXPECT_GE(run_until_answered(*call), 10);
  EXPECT_FALSE(call->answer.ok);
  EXPECT_EQ(call->answer.message,
            "could not read the Agent Sorvik host secret: the OS keyring did not answer within 1 second");
  ::kill(keyring_daemon, SIGCONT);
  EXPECT_EQ(get_orvane_host_secret(),
            (HostSecretAnswer(std::in_place_index<1>, "the stored Agent Sorvik host secret is empty")));
}

// A Secret Service that owns the bus name but never answers (a hung keyring daemon).
class SilentKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A keyring daemon of an earlier test may still be on its way out.
    ASSERT_TRUE(test::wait_until([] { return !bus_has("org.freedesktop.secrets"); }, 30s));
    service_.emplace(Process::spawn(ProcessOptions{.argv = {test::bin_path("mnera-silent-secret-service")}}));
    ASSERT_TRUE(test::wait_until([&] { return service_->stdout_text().find("ready\n") != std::string::npos; }, 30s))
        << service_->stdout_text();
  }
  void TearDown() override {
    secret_service_disconnect();
    if (service_ && service_->running()) service_->kill();
    if (service_) service_->wait_for(10s);
  }

  // True once the service has received a call (and dropped it).
  bool called() const { return service_->stdout_text().find("call ") != std::string::npos; }

  std::optional<Process> service_;
};

// The service takes the call and never answers: the dispatcher returns at once, the main loop keeps
// running, and the page gets the read failure naming the limit once it has passed.
TEST_F(SilentKeyringTest, ACallThatIsNeverAnsweredEndsAtTheLimitWithoutHoldingTheLoop) {
  const auto limit = std::chrono::milliseconds(1500);
  const auto began = std::chrono::steady_clock::now();
  auto call = start_host_secret_call(limit);
  EXPECT_FALSE(call->answered) << "answered before the keyring was asked";
  const int ticks = run_until_answered(*call);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(called()) << "the call never reached the service";
  EXPECT_FALSE(call->answer.ok);
  EXPECT_EQ(call->answer.message,
            "could not read the Agent Sorvik host secret: the OS keyring did not answer within 1500 ms");
  EXPECT_GE(took, limit);
  // The loop ran all along: far more than a handful of 20 ms ticks while the keyring was silent.
  EXPECT_GE(ticks, 10);
  EXPECT_EQ(loop_commands_waiting(), 0);
}

TEST(KeyringLimit, TimeoutText) {
  EXPECT_EQ(keyring_timeout_text(std::chrono::seconds(60)), "the OS keyring did not answer within 60 seconds");
  EXPECT_EQ(keyring_timeout_text(std::chrono::seconds(1)), "the OS keyring did not answer within 1 second");
  EXPECT_EQ(keyring_timeout_text(std::chrono::milliseconds(250)), "the OS keyring did not answer within 250 ms");
}

}  // namespace
}  // namespace mnera::shell::keyring_test
