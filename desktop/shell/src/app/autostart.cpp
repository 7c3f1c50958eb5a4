#include "app/autostart.h"

namespace mnera::shell {

std::optional<std::string> set_autostart(bool, const std::filesystem::path&) {
  return std::string("start at login is only available on Windows");
}

}  // namespace mnera::shell
