// What the shell decides before any window exists: the compose-file path and the run mode, and the
// reports on its surroundings (the local-model service in embedded mode, Docker in docker mode),
// which are only logged and never stop the start-up.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace mnera::shell {

enum class RunMode { embedded, docker };

// AGENT_MNERA_COMPOSE_FILE unchanged when set; else the nearest docker-compose.yml in the folder
// of `exe` (the running program) or any folder above it; else "docker-compose.yml".
std::string find_compose_file(const std::optional<std::filesystem::path>& exe);
// AGENT_MNERA_MODE lower-cased when it says "docker" or "embedded"; else the runtime-mode file
// trimmed and lower-cased ("docker" selects docker mode); else embedded.
RunMode choose_run_mode();

// The address text of a TOLLVEX_BASE_URL value: leading "http://" runs, then "https://" runs, and
// trailing "/" removed.
std::string tollvex_address_text(const std::string& base_url);
// The local-model reachability message, or nullopt when the service answers a TCP connection
// (first resolved address only, 800 ms). The service is looked for where the engine child looks:
// at TOLLVEX_BASE_URL when it is not blank, else at the address published in the family folder's
// tollvex-endpoint.json; the message names the place it looked and what to do.
std::optional<std::string> tollvex_check();
// The Docker report message, or nullopt when `docker --version` and `docker info` both succeed.
std::optional<std::string> docker_check();
// Runs the check of the mode and logs its message when there is one.
void report_surroundings(RunMode mode);

}  // namespace mnera::shell
