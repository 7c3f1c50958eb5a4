// The real agent-mnera program, headless (Xvfb, private session bus, own network namespace), with a
// temporary HOME and XDG folders: its window, its children, its side files, a second launch, and
// the two ways to end it (the tray's quit action and SIGTERM).
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "loopback_http.h"
#include "orvane_standin.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/test_support.h"
#include "window_text.h"
#include "x_window.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::desktop_app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::ProcessOptions;
using test::wait_until;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The NUL-separated entries of /proc/PID/cmdline or environ.
std::vector<std::string> proc_list(pid_t pid, const char* what) {
  std::vector<std::string> out;
  std::stringstream in(read_file("/proc/" + std::to_string(pid) + "/" + what));
  for (std::string item; std::getline(in, item, '\0');) out.push_back(item);
  return out;
}

std::map<std::string, std::string> proc_environ(pid_t pid) {
  std::map<std::string, std::string> out;
  for (const auto& kv : proc_list(pid, "environ")) {
    const auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

// Direct children of `pid` (all its threads).
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t child; in >> child;) out.insert(child);
  }
  return out;
}

// The engine and MCP-server children of `pid` (the web view's own helper processes left out).
std::set<pid_t> sidecar_children(pid_t pid) {
  std::set<pid_t> out;
  for (pid_t child : children_of(pid)) {
    const auto argv = proc_list(child, "cmdline");
    if (!argv.empty() &&
        (argv[0].ends_with("/mnera-engine") || (argv.size() == 2 && argv[1].ends_with("/index.mjs")))) {
      out.insert(child);
    }
  }
  return out;
}

// Alive and not a zombie.
bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Runs a helper program to its end; answers its standard output.
std::string run(std::vector<std::string> argv, int* status = nullptr) {
  Process process = Process::spawn(ProcessOptions{.argv = std::move(argv), .stderr_mode = test::Output::capture});
  auto ended = process.wait_for(30s);
  if (status != nullptr) *status = ended && ended->exited ? ended->code : -1;
  return process.stdout_text();
}

// POST of a JSON body to the engine child.
std::pair<long, std::string> engine_post(const std::string& path, const std::string& body, const std::string& api_key) {
  return http_call("http://127.0.0.1:9090" + path, body, api_key, 30000);
}

// Stores one memory through the engine child, so that its WAL has pages to checkpoint. Answers
// whether the engine offers the checkpoint route the shell calls at exit (asked first, so the
// write stays in the WAL).
bool write_pending_memory(const std::string& api_key = "") {
  const bool has_checkpoint = engine_post("/api/v1/maintenance/checkpoint", "", api_key).first != 404;
  auto [status, answer] =
      engine_post("/api/v1/remember",
                  R"({"content": "The shell checkpoints the engine before it stops it.", "type": "fact"})", api_key);
  EXPECT_EQ(status, 200) << answer;
  return has_checkpoint;
}

// One run of the program under a fresh HOME and XDG folders.
class DesktopApp {
 public:
  // `before_launch` prepares the fresh folders before the program starts.
  explicit DesktopApp(std::map<std::string, std::string> extra_env = {}, std::vector<std::string> args = {},
                      const std::function<void(const DesktopApp&)>& before_launch = {})
      : standin_(test::StandinOptions::with_token("")) {
    env_ = {{"HOME", (home_.path() / "home").string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"XDG_CONFIG_HOME", config_home().string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"TOLLVEX_BASE_URL", standin_.base_url()},
            {"MNERA_DISCOVERY_PEERS", ""},
            {"AGENT_MNERA_WEBVIEW_CONSOLE", "1"},
            // Software rendering: Xvfb has no GPU.
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    for (auto& [k, v] : extra_env) env_[k] = v;
    if (before_launch) before_launch(*this);
    process_.emplace(launch(std::move(args)));
  }

  Process launch(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
    ProcessOptions options{.argv = {test::bin_path("agent-mnera")}, .env = env_, .stderr_mode = test::Output::capture};
    for (auto& [k, v] : extra_env) options.env[k] = v;
    for (const char* name : {"AGENT_MNERA_MODE", "MNERA_DATA_DIR", "MNERA_API_KEY"}) {
      if (!env_.contains(name)) options.unset_env.push_back(name);
    }
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return Process::spawn(std::move(options));
  }

  fs::path data_home() const { return home_.path() / "data"; }
  fs::path config_home() const { return home_.path() / "config"; }
  fs::path family() const { return data_home() / "Halvorn"; }
  fs::path data_root() const { return data_home() / "com.tarnwick.agent-mnera" / "data"; }
  Process& process() { return *process_; }
  pid_t pid() { return process_->pid(); }

  // The X window titled "Agent Mnera", once it is mapped; empty when none shows within `limit`.
  std::string wait_for_window(std::chrono::milliseconds limit = 60s) {
    std::string id;
    wait_until(
        [&] {
          id = first_window();
          return !id.empty();
        },
        limit, 100ms);
    return id;
  }

  // The mapped X windows titled "Agent Mnera" (the main window, and a dialog of that title).
  static std::vector<std::string> windows() {
    std::istringstream out(run({"xdotool", "search", "--onlyvisible", "--name", "^Agent Mnera$"}));
    std::vector<std::string> ids;
    for (std::string id; out >> id;) ids.push_back(id);
    return ids;
  }
  static std::string first_window() {
    auto ids = windows();
    return ids.empty() ? "" : ids.front();
  }

  // True once the page's text holds `wanted` (read through the accessibility bus).
  bool shows(const std::string& wanted) {
    return wait_until([&] { return test_a11y::window_text(pid()).find(wanted) != std::string::npos; }, 60s, 200ms);
  }

  // True once standard error holds `wanted`.
  bool logged(const std::string& wanted, std::chrono::milliseconds limit = 60s) {
    return wait_until([&] { return process_->stderr_text().find(wanted) != std::string::npos; }, limit);
  }

  // The engine child, once it answers /health.
  pid_t wait_for_engine() {
    pid_t engine = 0;
    wait_until(
        [&] {
          for (pid_t child : children_of(pid())) {
            auto argv = proc_list(child, "cmdline");
            if (!argv.empty() && argv[0].ends_with("/mnera-engine")) engine = child;
          }
          return engine != 0 && http_call("http://127.0.0.1:9090/health", std::nullopt).first == 200;
        },
        60s, 100ms);
    return engine;
  }

  void activate_action(const std::string& action) {
    int status = -1;
    run({"gdbus", "call", "--session", "--dest", "com.tarnwick.agent-mnera", "--object-path",
         "/com/tarnwick/agent_mnera", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"},
        &status);
    EXPECT_EQ(status, 0) << action;
  }

  // After the program ended: no endpoint file, no child left, the WAL checkpointed (when the
  // engine offers the checkpoint route).
  void expect_clean_exit(const std::set<pid_t>& children, bool engine_checkpoints = true) {
    auto ended = process_->wait_for(30s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->ok()) << "code " << ended->code << " signal " << ended->signal << "\n"
                             << process_->stderr_text();
    EXPECT_FALSE(fs::exists(family() / "mnera-endpoint.json"));
    for (pid_t child : children) EXPECT_FALSE(alive(child)) << child;
    const fs::path wal = data_root() / "mnera.db-wal";
    if (!engine_checkpoints) {
      std::cerr << "note: this engine has no checkpoint route; the WAL is not checked\n";
      return;
    }
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal);
  }

  // Ends the program by SIGTERM or by the tray's quit, and checks that it ends promptly and cleanly:
  // `children` gone, the endpoint file removed. Normally well within a second (the exit hook's
  // checkpoint may take up to 5 s); the bound leaves room for a loaded machine.
  void end_promptly(bool by_signal, const std::set<pid_t>& children) {
    const auto asked = std::chrono::steady_clock::now();
    if (by_signal) {
      process_->terminate();
    } else {
      activate_action("quit");
    }
    auto ended = process_->wait_for(10s);
    ASSERT_TRUE(ended.has_value()) << "still running 10 s after the exit request\n" << process_->stderr_text();
    std::cerr << "note: ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms after the exit request\n";
    EXPECT_TRUE(ended->ok()) << "code " << ended->code << " signal " << ended->signal;
    for (pid_t child : children) EXPECT_FALSE(alive(child)) << child;
    EXPECT_FALSE(fs::exists(family() / "mnera-endpoint.json"));
  }

  // The WAL holds the pages of a write that no checkpoint has copied yet.
  void expect_pending_wal() {
    const fs::path wal = data_root() / "mnera.db-wal";
    EXPECT_TRUE(fs::exists(wal) && fs::file_size(wal) > 0);
  }

 private:
  test::TempDir home_;
  test::ModelStandin standin_;
  std::map<std::string, std::string> env_;
  std::optional<Process> process_;
};

TEST(DesktopApp, WindowChildrenSideFilesSecondLaunchAndQuit) {
  DesktopApp app;
  const std::string window = app.wait_for_window();
  ASSERT_FALSE(window.empty()) << app.process().stderr_text();
  const std::string geometry = run({"xdotool", "getwindowgeometry", "--shell", window});
  EXPECT_NE(geometry.find("WIDTH=1200\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("HEIGHT=800\n"), std::string::npos) << geometry;

  const pid_t engine = app.wait_for_engine();
  ASSERT_NE(engine, 0) << app.process().stderr_text();
  const fs::path sidecars =
      fs::path(test::bin_path("agent-mnera")).parent_path().parent_path() / "lib" / "agent-mnera" / "sidecars";
  EXPECT_EQ(proc_list(engine, "cmdline"), (std::vector<std::string>{(sidecars / "mnera-engine").string(), "9090"}));
  auto engine_env = proc_environ(engine);
  const std::map<std::string, std::string> wanted{
      {"MNERA_BACKEND", "embedded"},
      {"MNERA_DATA_DIR", app.data_root().string()},
      {"HALVORN_DB_BACKUPS", (app.data_root() / "backups" / "auto").string()},
      {"TOLLVEX_ENDPOINT_FILE", ""},
      {"MNERA_ENGINE_PORT", "9090"},
      {"MNERA_PARENT_PID", std::to_string(app.pid())},
      {"HALVORN_MODE", "installed"}};
  for (const auto& [name, value] : wanted) EXPECT_EQ(engine_env[name], value) << name;

  pid_t mcp = 0;
  for (pid_t child : children_of(app.pid())) {
    auto argv = proc_list(child, "cmdline");
    if (argv.size() == 2 && argv[1] == (sidecars / "mcp-server" / "index.mjs").string()) mcp = child;
  }
  ASSERT_NE(mcp, 0);
  auto mcp_env = proc_environ(mcp);
  EXPECT_EQ(mcp_env["MNERA_ENGINE_URL"], "http://127.0.0.1:9090");
  EXPECT_EQ(mcp_env["MCP_PORT"], "3100");
  EXPECT_EQ(mcp_env["MNERA_PARENT_PID"], std::to_string(app.pid()));

  const auto endpoint = nlohmann::json::parse(read_file(app.family() / "mnera-endpoint.json"));
  EXPECT_EQ(endpoint, (nlohmann::json{{"baseUrl", "http://127.0.0.1:9090"},
                                      {"dataRoot", app.data_root().string()},
                                      {"mcpUrl", "http://127.0.0.1:3100/mcp"},
                                      {"pid", app.pid()},
                                      {"startedAt", endpoint["startedAt"]}}));
  EXPECT_TRUE(endpoint["startedAt"].get<std::string>().ends_with("+00:00"));
  const auto install = nlohmann::json::parse(read_file(app.family() / "installs" / "mnera.json"));
  EXPECT_EQ(install["app"], "mnera");
  EXPECT_EQ(install["exe"], fs::canonical(test::bin_path("agent-mnera")).string());
  EXPECT_EQ(read_file(app.config_home() / "agent-mnera" / "runtime-mode"), "embedded");

  // A second launch hands its first argument to this instance's page and ends.
  ASSERT_TRUE(
      wait_until([&] { return app.process().stderr_text().find("agent-mnera page ready") != std::string::npos; }, 60s))
      << app.process().stderr_text();
  // The screenshot is kept for people to look at, not compared.
  fs::create_directories(MNERA_BUILD_DIR "/test-artifacts");
  run({"import", "-window", "root", MNERA_BUILD_DIR "/test-artifacts/agent-mnera-window.png"});

  // It reports nothing on its surroundings, not even when the local-model service is nowhere.
  Process second = app.launch({"agent-mnera://open/memory?id=7", "extra"}, {{"TOLLVEX_BASE_URL", ""}});
  auto second_end = second.wait_for(30s);
  ASSERT_TRUE(second_end && second_end->ok()) << second.stderr_text();
  EXPECT_EQ(second.stderr_text().find("Tollvex"), std::string::npos) << second.stderr_text();
  EXPECT_TRUE(wait_until(
      [&] {
        return app.process().stderr_text().find("deep-link://new-url [\"agent-mnera://open/memory?id=7\"]") !=
               std::string::npos;
      },
      30s))
      << app.process().stderr_text();
  // An argument is bytes, not always UTF-8: the running instance passes it on, invalid bytes as
  // U+FFFD, and lives on (the quit below ends it cleanly).
  Process odd = app.launch({"agent-mnera://open/\xff\xfe-x"});
  auto odd_end = odd.wait_for(30s);
  ASSERT_TRUE(odd_end.has_value()) << odd.stderr_text();
  EXPECT_TRUE(app.logged("deep-link://new-url [\"agent-mnera://open/\uFFFD\uFFFD-x\"]", 30s))
      << app.process().stderr_text();
  EXPECT_TRUE(alive(app.pid()));

  const std::set<pid_t> children{engine, mcp};
  const bool checkpoints = write_pending_memory();
  app.expect_pending_wal();
  app.activate_action("quit");
  app.expect_clean_exit(children, checkpoints);
}

// With an API key the engine only checkpoints at exit because the shell sends the key.
TEST(DesktopApp, SigtermRunsTheSameExitPathAlsoForAKeyedEngine) {
  DesktopApp app(std::map<std::string, std::string>{{"MNERA_API_KEY", "shell-test-key"}});
  const pid_t engine = app.wait_for_engine();
  ASSERT_NE(engine, 0) << app.process().stderr_text();
  ASSERT_TRUE(wait_until([&] { return fs::exists(app.family() / "mnera-endpoint.json"); }, 30s));
  const std::set<pid_t> children = sidecar_children(app.pid());
  EXPECT_EQ(children.size(), 2u);
  // A launch that cannot reach the session bus cannot hand over; the lock keeps it from starting.
  Process no_bus = app.launch({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  auto no_bus_end = no_bus.wait_for(30s);
  ASSERT_TRUE(no_bus_end.has_value());
  EXPECT_EQ(no_bus_end->code, 1);
  EXPECT_NE(no_bus.stderr_text().find("[agent-mnera] fatal: another Agent Mnera is already running"), std::string::npos)
      << no_bus.stderr_text();
  EXPECT_EQ(sidecar_children(app.pid()), children);

  const bool checkpoints = write_pending_memory("shell-test-key");
  app.expect_pending_wal();
  app.process().terminate();
  app.expect_clean_exit(children, checkpoints);
}

// The window shows the embedded UI, which reaches the engine child on its own and the shell through
// its commands; opened links move it between views. Read through the accessibility bus.
TEST(DesktopApp, TheWindowShowsTheUiOverTheEngineAndTheShell) {
  DesktopApp app;
  ASSERT_FALSE(app.wait_for_window().empty()) << app.process().stderr_text();
  ASSERT_NE(app.wait_for_engine(), 0) << app.process().stderr_text();
  auto [status, answer] =
      engine_post("/api/v1/remember", R"({"content": "The desktop window lists this memory.", "type": "fact"})", "");
  ASSERT_EQ(status, 200) << answer;
  const auto shows = [&](const std::string& wanted) {
    return wait_until([&] { return test_a11y::window_text(app.pid()).find(wanted) != std::string::npos; }, 60s, 200ms);
  };
  // The overview's engine card, from the engine's health.
  EXPECT_TRUE(shows("Ready")) << test_a11y::window_text(app.pid());
  // The settings view, from the shell's commands.
  for (const auto& [link, wanted] : std::vector<std::pair<std::string, std::string>>{
           {"agent-mnera://settings", "embedded (this build always runs the embedded engine)"},
           {"agent-mnera://memories", "The desktop window lists this memory."}}) {
    Process opener = app.launch({link});
    ASSERT_TRUE(opener.wait_for(30s).has_value());
    EXPECT_TRUE(shows(wanted)) << link << "\n" << test_a11y::window_text(app.pid());
  }
  fs::create_directories(MNERA_BUILD_DIR "/test-artifacts");
  run({"import", "-window", "root", MNERA_BUILD_DIR "/test-artifacts/agent-mnera-memories.png"});
  app.activate_action("quit");
  app.expect_clean_exit(sidecar_children(app.pid()), false);
}

// A link that starts the app reaches its page as a later launch's would. Closing the window only
// hides it: the program and its children live on, and the tray's Open brings the same window back.
// A desktop without a tray host is told about once.
TEST(DesktopApp, ALaunchLinkOpensItsViewAndClosingOnlyHidesTheWindow) {
  // No local-model service anywhere: the report names the endpoint file the engine reads.
  DesktopApp app({{"TOLLVEX_BASE_URL", ""}}, {"agent-mnera://settings"});
  const std::string window = app.wait_for_window();
  ASSERT_FALSE(window.empty()) << app.process().stderr_text();
  ASSERT_NE(app.wait_for_engine(), 0) << app.process().stderr_text();
  const std::set<pid_t> children = sidecar_children(app.pid());
  EXPECT_EQ(children.size(), 2u);
  EXPECT_TRUE(app.shows("embedded (this build always runs the embedded engine)")) << test_a11y::window_text(app.pid());
  EXPECT_TRUE(app.logged("[agent-mnera] no status-notifier host on this desktop: the tray icon is not shown"))
      << app.process().stderr_text();
  const std::string report = "[agent-mnera] Tollvex check: Agent Tollvex is not running: no address is published in " +
                             (app.family() / "tollvex-endpoint.json").string() + ".\n";
  const std::string logged = app.process().stderr_text();
  EXPECT_NE(logged.find(report), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Tollvex check"), logged.rfind("Tollvex check")) << "reported more than once\n" << logged;

  ASSERT_TRUE(test_x::request_close(window));
  EXPECT_TRUE(wait_until([&] { return DesktopApp::windows().empty(); }, 30s, 100ms));
  EXPECT_TRUE(alive(app.pid()));
  EXPECT_EQ(sidecar_children(app.pid()), children);
  for (pid_t child : children) EXPECT_TRUE(alive(child)) << child;

  app.activate_action("open");
  EXPECT_EQ(app.wait_for_window(), window);
  app.activate_action("quit");
  app.expect_clean_exit(children, false);
}

// Whatever a command is doing, quit and SIGTERM end the program at once: the exit hook runs, the
// children and the installer runs are killed, the lock is released and the app starts again.
TEST(DesktopApp, QuitAndSigtermEndTheProgramWhileAnInstallerRunHangs) {
  const fs::path fixture = fs::path(MNERA_SOURCE_DIR) / "desktop/shell/tests/fixtures/quillet_fixture.mjs";
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "quit");
    test::TempDir pipes;
    const std::string pipe = pipes.file("never");  // nothing ever writes it: the runs never answer
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const nlohmann::json hang = {{"hang", pipe}};
    DesktopApp app({{"AGENT_QUILLET_CLI", fixture.string()},
                    {"QUILLET_FIXTURE", nlohmann::json{{"status", hang}, {"health", hang}, {"sides", hang}}.dump()}});
    ASSERT_NE(app.wait_for_engine(), 0) << app.process().stderr_text();
    ASSERT_TRUE(app.logged("agent-mnera page ready")) << app.process().stderr_text();
    ASSERT_TRUE(wait_until([&] { return fs::exists(app.family() / "mnera-endpoint.json"); }, 30s));
    // The settings view asks for the integrations' status: three installer runs that hang.
    Process opener = app.launch({"agent-mnera://settings"});
    ASSERT_TRUE(opener.wait_for(30s).has_value());
    std::set<pid_t> installers;
    ASSERT_TRUE(wait_until(
        [&] {
          installers.clear();
          for (pid_t child : children_of(app.pid())) {
            const auto argv = proc_list(child, "cmdline");
            if (argv.size() >= 2 && argv[1] == fixture.string()) installers.insert(child);
          }
          return installers.size() == 3;
        },
        60s, 100ms))
        << app.process().stderr_text();
    std::set<pid_t> children = sidecar_children(app.pid());
    EXPECT_EQ(children.size(), 2u);
    children.insert(installers.begin(), installers.end());

    app.end_promptly(by_signal, children);
    const int lock = ::open((app.config_home() / "agent-mnera" / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the instance lock is still held";
    ::close(lock);

    Process again = app.launch({});
    EXPECT_TRUE(wait_until([&] { return sidecar_children(again.pid()).size() == 2; }, 60s, 100ms))
        << again.stderr_text();
    app.activate_action("quit");
    auto again_end = again.wait_for(30s);
    ASSERT_TRUE(again_end.has_value()) << again.stderr_text();
    EXPECT_TRUE(again_end->ok()) << again.stderr_text();
  }
}

// The page asks for the assistant's host secret while the Secret Service takes calls and never
// answers (a hung keyring daemon): the window goes on serving (a later launch is handed over),
// and the tray's quit and SIGTERM end the program promptly, with its children.
TEST(DesktopApp, AKeyringThatNeverAnswersHoldsNeitherTheAppNorItsExit) {
  Process keyring = Process::spawn(ProcessOptions{.argv = {test::bin_path("mnera-silent-secret-service")}});
  ASSERT_TRUE(wait_until([&] { return keyring.stdout_text().find("ready\n") != std::string::npos; }, 30s))
      << keyring.stdout_text();
  // An assistant engine for the page to find: it then asks the shell for the host secret.
  auto [assistant, assistant_url] = test_orvane::start_standin({"--port", "8767", "--secret", "keyring-test"});
  ASSERT_FALSE(assistant_url.empty());
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "quit");
    const std::size_t calls_before = keyring.stdout_text().size();
    DesktopApp app;
    ASSERT_NE(app.wait_for_engine(), 0) << app.process().stderr_text();
    ASSERT_TRUE(wait_until([&] { return keyring.stdout_text().find("call ", calls_before) != std::string::npos; }, 90s))
        << "the page never asked for the host secret\n"
        << app.process().stderr_text();
    const std::set<pid_t> children = sidecar_children(app.pid());
    EXPECT_EQ(children.size(), 2u);
    if (!by_signal) {
      // While the keyring call waits, a later launch is handed over to the running instance.
      Process later = app.launch({"agent-mnera://memories"});
      auto later_end = later.wait_for(30s);
      ASSERT_TRUE(later_end.has_value()) << "a later launch was not taken over";
      EXPECT_TRUE(later_end->ok()) << later.stderr_text();
      EXPECT_TRUE(app.logged("deep-link://new-url [\"agent-mnera://memories\"]", 30s)) << app.process().stderr_text();
    }
    // The exit asked for while the call waits (for SIGTERM, as soon as the call has reached the
    // service).
    app.end_promptly(by_signal, children);
  }
}

// The MCP server cannot start without node: the failure is logged and shown, the engine that did
// start is released (it serves on and ends by its parent watch), and no endpoint is published. A
// family folder where the install record cannot go is reported by its own name. Once the dialog
// is answered the app runs on; SIGTERM while it waits ends the app all the same.
TEST(DesktopApp, WithoutNodeTheFailureIsShownAndTheEngineReleased) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM while the dialog waits" : "dialog answered");
    test::TempDir no_node;
    DesktopApp app({{"PATH", no_node.path().string()}}, {}, [](const DesktopApp& fresh) {
      test::write_file(fresh.family() / "installs", "a file where the installs folder belongs");
    });
    EXPECT_TRUE(app.logged("[agent-mnera] could not record install in " + app.family().string() + ": "))
        << app.process().stderr_text();
    EXPECT_TRUE(app.logged("[agent-mnera] failed to spawn embedded sidecars: mcp-server spawn failed: "))
        << app.process().stderr_text();
    EXPECT_TRUE(app.shows("Agent Mnera could not start its memory engine:")) << test_a11y::window_text(app.pid());
    const pid_t engine = app.wait_for_engine();
    ASSERT_NE(engine, 0) << app.process().stderr_text();
    EXPECT_FALSE(fs::exists(app.family() / "mnera-endpoint.json"));

    if (by_signal) {
      app.process().terminate();
      auto ended = app.process().wait_for(10s);
      ASSERT_TRUE(ended.has_value()) << "still running 10 s after SIGTERM\n" << app.process().stderr_text();
      EXPECT_TRUE(ended->ok()) << app.process().stderr_text();
    } else {
      // Answering the dialog (closing the main window too only hides it) lets the program run on.
      for (const auto& window : DesktopApp::windows()) EXPECT_TRUE(test_x::request_close(window));
      EXPECT_TRUE(wait_until(
          [&] {
            return test_a11y::window_text(app.pid()).find("could not start its memory engine") == std::string::npos;
          },
          30s, 200ms));
      app.activate_action("open");
      EXPECT_FALSE(app.wait_for_window().empty());
      EXPECT_TRUE(alive(engine));
      app.activate_action("quit");
      auto ended = app.process().wait_for(30s);
      ASSERT_TRUE(ended.has_value());
      EXPECT_TRUE(ended->ok()) << app.process().stderr_text();
    }
    EXPECT_TRUE(wait_until([&] { return !alive(engine); }, 60s, 100ms)) << "the released engine outlived the shell";
  }
}

TEST(DesktopApp, DockerModeMinimizedStartsNoChildAndOpensOnRequest) {
  DesktopApp app({{"AGENT_MNERA_MODE", "docker"}, {"PATH", "/usr/bin:/bin"}}, {"--minimized"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(app.config_home() / "agent-mnera" / "runtime-mode"); }, 60s))
      << app.process().stderr_text();
  EXPECT_EQ(read_file(app.config_home() / "agent-mnera" / "runtime-mode"), "embedded");
  EXPECT_TRUE(app.wait_for_window(2s).empty()) << "started minimized: no window";
  app.activate_action("open");
  const std::string window = app.wait_for_window();
  ASSERT_FALSE(window.empty());
  EXPECT_NE(run({"xdotool", "getwindowgeometry", "--shell", window}).find("WIDTH=1200\n"), std::string::npos);
  EXPECT_TRUE(sidecar_children(app.pid()).empty());
  EXPECT_FALSE(fs::exists(app.family() / "mnera-endpoint.json"));
  app.activate_action("quit");
  app.expect_clean_exit({});
}

}  // namespace
}  // namespace mnera::shell::desktop_app_test
