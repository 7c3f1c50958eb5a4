#include "support/fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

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

constexpr std::string_view SCRATCH_PREFIX = "mnera-fuzz-";

// The process that made a scratch folder, from its name "mnera-fuzz-<pid>-XXXXXX"; 0 when the
// name is not of that form.
long scratch_owner(const std::string& name) {
  if (!name.starts_with(SCRATCH_PREFIX)) return 0;
  const char* digits = name.c_str() + SCRATCH_PREFIX.size();
  char* end = nullptr;
  long pid = std::strtol(digits, &end, 10);
  return end != digits && *end == '-' && pid > 0 ? pid : 0;
}

// Scratch folders of processes that are gone: a run that crashed, timed out or was killed ends
// without its exit handler, and the next run clears up after it.
void remove_orphaned_scratch_folders(const fs::path& temp) {
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    long pid = scratch_owner(it->path().filename().string());
    if (pid == 0 || pid == static_cast<long>(::getpid())) continue;
    std::error_code gone;
    if (!fs::exists(fs::path("/proc") / std::to_string(pid), gone) && !gone) fs::remove_all(it->path(), gone);
  }
}

}  // namespace

const fs::path& scratch_folder() {
  // Never destroyed: the exit handler below runs after the destructors of statics made before it
  // was registered, and reads the path then.
  static const fs::path* const folder = [] {
    const fs::path temp = fs::temp_directory_path();
    remove_orphaned_scratch_folders(temp);
    std::string pattern = (temp / (std::string(SCRATCH_PREFIX) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    auto* made = new fs::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_folder(), ignored);
    });
    return made;
  }();
  return *folder;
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
