#include "support/test_servers.h"

#include <cstdlib>

namespace mnera::test {

std::optional<std::string> test_server_url(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace mnera::test
