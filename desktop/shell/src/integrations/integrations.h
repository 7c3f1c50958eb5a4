// The agent-integration installer runs behind the UI's integration commands. Each call runs the
// installer to its end and blocks, so it runs on a worker thread, never on the main thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_answer.h"

namespace mnera::shell {

// `integrations_status`: an object with status, health and sides.
CommandAnswer integrations_status();
// `integrations_apply`: installs for the chosen clients (and WSL when asked); the installer's result.
CommandAnswer integrations_apply(const std::vector<std::string>& clients, std::optional<bool> wsl);

// The installer's arguments for an apply run ("apply os --client claude,codex [--side both]"), the
// known clients in their own order; nullopt when `clients` names none of them.
std::optional<std::vector<std::string>> apply_arguments(const std::vector<std::string>& clients,
                                                        std::optional<bool> wsl);
// The installer's script: AGENT_QUILLET_CLI when it exists, else <sidecars>/integrations/src/cli.mjs
// (and, in debug builds, the copy in the source checkout); nullopt when none exists.
std::optional<std::filesystem::path> locate_integrations_cli();
// Runs `node` (PATH lookup as find_in_path does; the bare name node when PATH is unset or holds
// none) with the script, `args` and "--json", and reads its one JSON answer.
CommandAnswer run_integrations_cli(const std::vector<std::string>& args);
// Runs `node_program` with the script, `args` and "--json" to its end and reads its answer.
CommandAnswer exec_integrations_cli(const std::string& node_program, const std::filesystem::path& script,
                                    const std::vector<std::string>& args);
// The answer of one finished run: the member `result` (null when absent) of the one JSON value on
// standard output, or the failure message (`error`, or the no-JSON message) with the trimmed
// standard error appended when there is any.
CommandAnswer installer_answer(std::string_view standard_output, std::string_view standard_error);

}  // namespace mnera::shell
