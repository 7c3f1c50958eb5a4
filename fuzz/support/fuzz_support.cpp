#include "support/fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

namespace mnera::fuzz {

namespace fs = std::filesystem;

std::vector<std::string_view> split_parts(std::string_view input, std::size_t at_least) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = input.find(PART_SEPARATOR);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + PART_SEPARATOR.size());
  }
  parts.push_back(input);
  while (parts.size() < at_least) parts.emplace_back();
  return parts;
}

namespace {

fs::path make_scratch_folder() {
  std::string pattern = (fs::temp_directory_path() / "mnera-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  return pattern;
}

}  // namespace

const fs::path& scratch_folder() {
  static const fs::path folder = [] {
    fs::path made = make_scratch_folder();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_folder(), ignored);
    });
    return made;
  }();
  return folder;
}

void isolate_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const fs::path& root = scratch_folder();
    fs::create_directories(root / "home");
    fs::create_directories(root / "work");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("MNERA_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("MNERA_BACKEND", "embedded", 1);
    ::setenv("MNERA_ENGINE_ENABLE_CONSUMERS", "false", 1);
    ::setenv("MNERA_WARMUP_EMBEDDINGS", "false", 1);
    // Port 9 (discard) on the loopback has no listener: every call of the model fails at once.
    ::setenv("TOLLVEX_BASE_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("TOLLVEX_ENDPOINT_FILE");
    ::unsetenv("TOLLVEX_API_TOKEN");
    ::setenv("DOCKER_HOST", ("unix://" + (root / "no-docker.sock").string()).c_str(), 1);
    ::unsetenv("MNERA_API_KEY");
    ::unsetenv("DATABASE_URL");
    ::unsetenv("WORKSPACE_WATCHER_PATHS");
    if (::chdir((root / "work").c_str()) != 0) throw std::runtime_error("cannot enter the scratch folder");
  });
}

void finding(std::string_view what) {
  std::fprintf(stderr, "==FUZZ FINDING== %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace mnera::fuzz
