// What the fuzz targets share: the input as text and in parts, a scratch folder of the process,
// running a coroutine to its end, and how a fault the fuzzer must report is raised.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async.h"

namespace mnera::fuzz {

// The input bytes as a text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Separates the parts of an input that feeds several texts (a file and the note it links, a
// content type and a body).
inline constexpr std::string_view PART_SEPARATOR = "\n=====\n";

// The input cut at every PART_SEPARATOR; always at least `at_least` parts (missing ones empty).
std::vector<std::string_view> split_parts(std::string_view input, std::size_t at_least = 1);

// A folder of this process under the system temp folder ("mnera-fuzz-<pid>-XXXXXX"), made on
// first use and removed with everything in it when the process exits normally; the folders of
// processes that ended otherwise (a crash, a timeout, a kill) go when the next one is made.
const std::filesystem::path& scratch_folder();

// Points everything the engine reads from the environment at the scratch folder, once: the home
// and data folders, the working folder, an unreachable local-model service and Docker daemon, the
// embedded backend, no bus consumers. No target may touch this machine's own data.
void isolate_environment();

// Ends the process the way a sanitizer does, with the reason on standard error: a fault of the
// code under test that the fuzzer must report (an error escaping to a bare 500, a broken promise).
[[noreturn]] void finding(std::string_view what);

// Runs `task` on `io` until it has finished (other work of the loop runs meanwhile); returns its
// value or rethrows what it threw.
template <class T>
T run_to_end(asio::io_context& io, Task<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) io.restart();
  }
  return done.get();
}

// The same on a fresh event loop of its own.
template <class T>
T run_to_end(Task<T> task) {
  asio::io_context io;
  return run_to_end(io, std::move(task));
}

}  // namespace mnera::fuzz
