// Shared helpers of the test binaries: run a coroutine to completion, temporary folders.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/async.h"

namespace mnera::test {

// Runs `task` on a fresh event loop until the loop has no more work; rethrows what it threw.
void run_task(Task<void> task);

// Runs `task` on a fresh event loop until it finishes; returns its value or rethrows.
template <class T>
T run_sync(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    run_task(std::move(task));
  } else {
    std::optional<T> out;
    auto keep = [](Task<T> inner, std::optional<T>& into) -> Task<void> { into.emplace(co_await std::move(inner)); };
    run_task(keep(std::move(task), out));
    return std::move(*out);
  }
}

// A fresh folder under the system temp folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to the file at `path`, creating its parent folders; throws when it cannot.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A bound on how far a process's peak memory may grow, as set for the plain build. A build with
// AddressSanitizer pads every block and holds freed ones back (up to 256 MiB) before reusing them,
// so there the bound widens to match: the plain build is the one that guards it.
constexpr std::uint64_t peak_growth_bound(std::uint64_t plain) {
#if defined(__SANITIZE_ADDRESS__)
  return plain * 3 + (std::uint64_t{256} << 20);
#else
  return plain;
#endif
}

// A TCP socket listening on 127.0.0.1 at a free port until destroyed; nothing accepts on it, but
// connections to it succeed (the kernel completes them) and the port stays taken. With `listen`
// false the socket is only bound: connections are refused, yet no one else can bind the port.
class LoopbackListener {
 public:
  explicit LoopbackListener(bool listen = true);  // throws when the socket cannot be set up
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Absolute path of an executable or file in build/bin (vec0.so, mnera-engine, ...).
std::string bin_path(const std::string& name);

// The project's version as the VERSION file at the source root states it: what every program,
// archive and page must say. Read from the file itself, not from the build's copy of it.
std::string version_file_text();

}  // namespace mnera::test
