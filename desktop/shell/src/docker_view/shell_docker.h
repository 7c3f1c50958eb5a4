// The shell's own read-only view of the Docker stack (status, logs, resource use), answered for the
// UI's commands. Each function blocks on the daemon and runs on a worker thread, never on the main
// thread. Start, stop and restart are not offered and always fail.
#pragma once
#include <cstdint>
#include <string>

#include "commands/command_answer.h"

namespace mnera::shell {

// Where the shell looks for the Docker daemon; nothing changes it.
inline constexpr const char* DOCKER_SOCKET_ADDRESS = "unix:///var/run/docker.sock";
// The compose project whose containers the view shows, and the label that marks them.
inline constexpr const char* COMPOSE_PROJECT = "agent-mnera";
inline constexpr const char* COMPOSE_PROJECT_LABEL = "com.docker.compose.project";

// `get_status`: the containers with name, state, health and image.
CommandAnswer docker_get_status();
// `start_stack`, `stop_stack`, `restart_service`: always the refusal message.
CommandAnswer docker_stack_control_refused();
// `get_logs`: the last `lines` lines of the service's container log.
CommandAnswer docker_get_logs(const std::string& service, std::uint32_t lines);
// `get_resource_usage`: per container, CPU percent and memory in MB.
CommandAnswer docker_get_resource_usage();

// The view's commands against the daemon listening on one socket: the production commands above
// use the fixed socket, tests a stand-in's. Every command connects afresh and keeps nothing.
class DockerView {
 public:
  explicit DockerView(std::string socket_path);
  // The socket path of an address: every leading "unix://", then every leading "npipe://", removed.
  static std::string socket_path_of(std::string address);

  CommandAnswer status() const;
  CommandAnswer logs(const std::string& service, std::uint32_t lines) const;
  CommandAnswer resource_usage() const;

 private:
  std::string socket_path_;
};

}  // namespace mnera::shell
