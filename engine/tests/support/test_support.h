// Shared helpers of the test binaries: run a coroutine to completion, temporary folders.
#pragma once
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>

#include "common/async.h"

namespace mnera::test {

// Runs `task` on a fresh event loop until it finishes; returns its value or rethrows.
template <class T>
T run_sync(Task<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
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

// Absolute path of an executable or file in build/bin (vec0.so, mnera-engine, ...).
std::string bin_path(const std::string& name);

}  // namespace mnera::test
