// The shell's own read-only view of the Docker stack (status, logs, resource use), answered for the
// UI's commands. Each function blocks on the daemon and runs on a worker thread, never on the main
// thread. Start, stop and restart are not offered and always fail.
#pragma once
#include <cstdint>
#include <string>

#include "command_answer.h"

namespace mnera::shell {

// `get_status`: the containers with name, state, health and image.
CommandAnswer docker_get_status();
// `start_stack`, `stop_stack`, `restart_service`: always the refusal message.
CommandAnswer docker_stack_control_refused();
// `get_logs`: the last `lines` lines of the service's container log.
CommandAnswer docker_get_logs(const std::string& service, std::uint32_t lines);
// `get_resource_usage`: per container, CPU percent and memory in MB.
CommandAnswer docker_get_resource_usage();

}  // namespace mnera::shell
