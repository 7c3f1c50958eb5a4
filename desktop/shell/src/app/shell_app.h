// The desktop application: one instance per user's desktop (a later launch hands its arguments to
// the running one), the set-up step that builds the tray and the main window and starts the
// children, the handlers that keep them alive, and one exit path for the tray's quit and for
// SIGTERM, SIGINT and SIGHUP.
#pragma once
#include <string>
#include <vector>

#include "app/startup_checks.h"

namespace mnera::shell {

// Runs the application until it exits; answers the process exit status.
int run_desktop_app(int argc, char** argv);

// The start-up's decisions, fixed before any window exists.
struct AppState {
  std::string compose_file;
};

// True when any argument, the program path included, is exactly "--minimized".
bool has_minimized_switch(const std::vector<std::string>& args);

}  // namespace mnera::shell
