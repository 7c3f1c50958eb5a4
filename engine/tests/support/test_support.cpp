#include "support/test_support.h"

#include <cstdlib>
#include <stdexcept>

namespace mnera::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mnera-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string bin_path(const std::string& name) { return std::string(MNERA_BIN_DIR) + "/" + name; }

}  // namespace mnera::test
