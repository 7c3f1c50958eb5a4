#include "shell_docker.h"

namespace mnera::shell {

namespace {
constexpr const char* NOT_READY = "Docker stack view is not built yet";
}

CommandAnswer docker_get_status() { return CommandAnswer::failure(NOT_READY); }
CommandAnswer docker_stack_control_refused() {
  return CommandAnswer::failure("Docker stack is not available in production builds");
}
CommandAnswer docker_get_logs(const std::string&, std::uint32_t) { return CommandAnswer::failure(NOT_READY); }
CommandAnswer docker_get_resource_usage() { return CommandAnswer::failure(NOT_READY); }

}  // namespace mnera::shell
