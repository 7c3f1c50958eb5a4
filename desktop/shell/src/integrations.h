// The agent-integration installer runs behind the UI's integration commands. Each call runs the
// installer to its end and blocks, so it runs on a worker thread, never on the main thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "command_answer.h"

namespace mnera::shell {

// `integrations_status`: an object with status, health and sides.
CommandAnswer integrations_status();
// `integrations_apply`: installs for the chosen clients (and WSL when asked); the installer's result.
CommandAnswer integrations_apply(const std::vector<std::string>& clients, std::optional<bool> wsl);

}  // namespace mnera::shell
