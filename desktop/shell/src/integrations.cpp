#include "integrations.h"

namespace mnera::shell {

namespace {
constexpr const char* NOT_READY = "integration installer is not built yet";
}

CommandAnswer integrations_status() { return CommandAnswer::failure(NOT_READY); }
CommandAnswer integrations_apply(const std::vector<std::string>&, std::optional<bool>) {
  return CommandAnswer::failure(NOT_READY);
}

}  // namespace mnera::shell
