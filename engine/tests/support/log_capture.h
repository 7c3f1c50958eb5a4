// Captures what the engine logs through spdlog's default logger while a test runs.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace mnera::test {

// Replaces spdlog's default logger for its lifetime; every message is kept (thread-safe).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, one entry per message (payload only, no prefix).
  std::vector<std::string> messages() const;
  // Every message joined by line feeds.
  std::string text() const;
  // True when some message contains `needle`.
  bool contains(std::string_view needle) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace mnera::test
