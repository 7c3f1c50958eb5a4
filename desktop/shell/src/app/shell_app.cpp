#include "app/shell_app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/app_config.h"
#include "app/autostart.h"
#include "app/shell_log.h"
#include "app/tray.h"
#include "commands/command_dispatcher.h"
#include "common/text.h"
#include "host/captured_run.h"
#include "host/halvorn_paths.h"
#include "host/sidecars.h"
#include "window/main_window.h"

namespace mnera::shell {
namespace {

namespace fs = std::filesystem;

// Everything the application owns for its lifetime; lives on the main thread.
struct Shell {
  GtkApplication* app = nullptr;
  bool embedded = true;
  std::mutex app_state_mutex;
  AppState app_state;  // guarded by app_state_mutex
  SidecarHandles sidecars;
  std::optional<TrayIcon> tray;
  std::unique_ptr<MainWindow> window;
  bool set_up = false;
  int instance_lock = -1;            // the locked instance.lock, held until the process ends
  GtkDialog* open_dialog = nullptr;  // the start-failure dialog while it waits for the user
};

// The application's icon file in the resource folder, when it is there.
std::optional<fs::path> app_icon_path() {
  auto resources = resource_dir();
  if (!std::holds_alternative<fs::path>(resources)) return std::nullopt;
  fs::path icon = std::get<fs::path>(resources) / "icons" / "agent-mnera.png";
  std::error_code ec;
  if (!fs::is_regular_file(icon, ec)) return std::nullopt;
  return icon;
}

void show_main_window(Shell& shell) {
  if (shell.window) shell.window->show();
}

// The one exit path: stop the children, then end the event loop.
void request_exit(Shell& shell) {
  shutdown_sidecars(shell.sidecars);
  // A dialog's own loop would hold the exit up until someone answered it.
  if (shell.open_dialog != nullptr) gtk_dialog_response(shell.open_dialog, GTK_RESPONSE_DELETE_EVENT);
  g_application_quit(G_APPLICATION(shell.app));
}

// Start at login is switched on once; the marker records that it was.
void apply_autostart_default() {
  auto exe = current_exe();
  auto app_data = app_data_dir();
  if (!exe || !app_data) return;
  const fs::path marker = *app_data / "autostart-default";
  std::error_code ec;
  if (fs::exists(marker, ec)) return;
  if (set_autostart(true, strip_verbatim_prefix(*exe))) return;
  fs::create_directories(*app_data, ec);
  if (ec) return;
  if (FILE* out = std::fopen(marker.c_str(), "wb")) {
    std::fputs("autostart default applied\n", out);
    std::fclose(out);
  }
}

void show_start_failure_dialog(Shell& shell, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             ("Agent Mnera could not start its memory engine:\n\n" + message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), PRODUCT_NAME);
  shell.open_dialog = GTK_DIALOG(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  shell.open_dialog = nullptr;
  gtk_widget_destroy(dialog);
}

// The set-up step; answers the message of a failure that ends the start-up.
std::optional<std::string> setup_app(Shell& shell, const std::vector<std::string>& args) {
  const bool hidden = has_minimized_switch(args);
  apply_autostart_default();
  const auto icon = app_icon_path();
  auto tray = TrayIcon::create(shell.app, icon);
  if (auto* error = std::get_if<std::string>(&tray)) return *error;
  shell.tray.emplace(std::move(std::get<TrayIcon>(tray)));
  shell.window = std::make_unique<MainWindow>(shell.app, hidden, icon);
  if (shell.window->window() == nullptr) return std::string("failed to create main window: no window");
  // The runtime-mode file holds "embedded" after every start.
  set_runtime_mode("embedded");
  if (shell.embedded) {
    auto started = start_embedded_sidecars();
    if (auto* children = std::get_if<std::vector<std::unique_ptr<ChildProcess>>>(&started)) {
      std::lock_guard lock(shell.sidecars.mutex);
      shell.sidecars.children = std::move(*children);
    } else {
      const std::string& message = std::get<std::string>(started);
      log_line("failed to spawn embedded sidecars: " + message);
      show_start_failure_dialog(shell, message);
    }
  }
  return std::nullopt;
}

// An opened link as the page receives it: a list holding the link. Arguments are bytes; invalid
// UTF-8 sequences become U+FFFD, the rest passes unchanged.
std::string opened_link_payload(const std::string& link) { return nlohmann::json::array({repair_utf8(link)}).dump(); }

// A later launch: its first argument goes to the page as the opened-link event.
void on_second_instance(Shell& shell, const std::vector<std::string>& args) {
  if (args.size() >= 2 && shell.window) shell.window->emit(DEEP_LINK_EVENT, opened_link_payload(args[1]));
  show_main_window(shell);
}

// A link of the app's own scheme among the first launch's arguments (the desktop starts the app
// with the link it opens); the first one, if any.
std::optional<std::string> launch_link(const std::vector<std::string>& args) {
  const std::string prefix = std::string(DEEP_LINK_SCHEME) + ":";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() >= prefix.size() && to_lower(std::string_view(args[i]).substr(0, prefix.size())) == prefix) {
      return args[i];
    }
  }
  return std::nullopt;
}

std::vector<std::string> command_line_args(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

int handle_command_line(Shell& shell, GApplicationCommandLine* command_line) {
  const auto args = command_line_args(command_line);
  if (g_application_command_line_get_is_remote(command_line) || shell.set_up) {
    on_second_instance(shell, args);
    return 0;
  }
  shell.set_up = true;
  if (auto failure = setup_app(shell, args)) {
    log_line("fatal: " + *failure);
    return 1;
  }
  // The link that started the app reaches the page as a later launch's would.
  if (auto link = launch_link(args)) shell.window->emit(DEEP_LINK_EVENT, opened_link_payload(*link));
  // The application lives on in the tray while its window is hidden.
  g_application_hold(G_APPLICATION(shell.app));
  return 0;
}

// Nothing thrown may cross the toolkit's C frames: a failure here ends the launch it belongs to,
// never the running instance.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  try {
    return handle_command_line(shell, command_line);
  } catch (const std::exception& error) {
    log_line(std::string("a launch could not be handled: ") + error.what());
  } catch (...) {
    log_line("a launch could not be handled");
  }
  return shell.window ? 0 : 1;
}

void add_actions(Shell& shell) {
  static const GActionEntry entries[] = {
      {.name = "open",
       .activate = [](GSimpleAction*, GVariant*, gpointer data) { show_main_window(*static_cast<Shell*>(data)); }},
      {.name = "quit",
       .activate = [](GSimpleAction*, GVariant*, gpointer data) { request_exit(*static_cast<Shell*>(data)); }},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(shell.app), entries, G_N_ELEMENTS(entries), &shell);
}

// Without a session bus the single-instance hand-over cannot work; a lock file in the config
// folder still keeps a second instance from starting its own children. Answers false when another
// instance holds it. The locked descriptor is kept in `shell` until the exit closes it.
bool take_instance_lock(Shell& shell) {
  auto folder = config_dir();
  if (!folder) return true;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  const int fd = ::open((*folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  shell.instance_lock = fd;
  return true;
}

// How long the exit waits for killed installer runs to be reaped by their threads.
constexpr auto INSTALLER_REAP_LIMIT = std::chrono::seconds(2);

gboolean on_exit_signal(gpointer data) {
  request_exit(*static_cast<Shell*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool has_minimized_switch(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--minimized") return true;
  }
  return false;
}

int run_desktop_app(int argc, char** argv) {
  Shell shell;
  shell.app_state.compose_file = find_compose_file(current_exe());
  const RunMode mode = choose_run_mode();
  shell.embedded = mode == RunMode::embedded;

  shell.app = gtk_application_new(APP_IDENTIFIER, G_APPLICATION_HANDLES_COMMAND_LINE);
  add_actions(shell);
  g_signal_connect(shell.app, "command-line", G_CALLBACK(on_command_line), &shell);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    log_line(std::string("fatal: cannot register the application: ") + error->message);
    g_error_free(error);
    g_object_unref(shell.app);
    return 1;
  }
  if (!g_application_get_is_remote(G_APPLICATION(shell.app))) {
    if (!take_instance_lock(shell)) {
      log_line("fatal: another Agent Mnera is already running and cannot be reached without a session bus");
      g_object_unref(shell.app);
      return 1;
    }
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, on_exit_signal, &shell);
    // Only the instance that runs reports on its surroundings; a later launch that hands its
    // arguments over has nothing to report.
    report_surroundings(mode);
  }
  const int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
  // However the loop ended, no child outlives the shell, and the process ends now: installer runs
  // (which have no time limit) are killed and reaped, and Docker requests still waiting for the
  // daemon are abandoned with their threads.
  shutdown_sidecars(shell.sidecars);
  end_captured_runs(INSTALLER_REAP_LIMIT);
  if (shell.instance_lock >= 0) ::close(shell.instance_lock);
  shell.window.reset();
  shell.tray.reset();
  g_object_unref(shell.app);
  // Commands still waiting (a task's thread, a keyring call on the loop that no longer runs) are
  // abandoned: their answers have nowhere to go.
  if (tasks_in_flight() > 0 || loop_commands_waiting() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace mnera::shell
