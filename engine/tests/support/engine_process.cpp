#include "support/engine_process.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace mnera::test {

namespace {

constexpr std::string_view LISTENING = "Listening on http://";

// The port of the "Listening on http://HOST:PORT" line, once the whole line is there.
std::optional<std::uint16_t> listening_port(const std::string& out) {
  auto at = out.find(LISTENING);
  if (at == std::string::npos) return std::nullopt;
  auto end = out.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  auto colon = out.rfind(':', end);
  if (colon == std::string::npos || colon < at + LISTENING.size()) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(out.substr(colon + 1, end - colon - 1)));
}

}  // namespace

EngineProcess::EngineProcess(EngineProcessOptions options) {
  data_dir_ = options.data_dir.empty() ? home_.file("data") : options.data_dir;
  std::filesystem::create_directories(data_dir_);
  ProcessOptions spawn;
  spawn.argv = {options.executable.empty() ? bin_path("mnera-engine") : options.executable, "0"};
  spawn.inherit_env = false;
  const char* path = std::getenv("PATH");
  spawn.env = options.env;
  spawn.env["PATH"] = path ? path : "/usr/bin:/bin";
  spawn.env["HOME"] = home_.path().string();
  spawn.env["MNERA_DATA_DIR"] = data_dir_;
  spawn.env.emplace("MNERA_BACKEND", "embedded");
  // No well-known peers unless a test names some: start-up makes no outside lookups.
  spawn.env.emplace("MNERA_DISCOVERY_PEERS", "");
  if (!options.tollvex_endpoint_file.empty()) spawn.env["TOLLVEX_ENDPOINT_FILE"] = options.tollvex_endpoint_file;
  spawn.cwd = home_.path();
  spawn.stdout_mode = Output::capture;
  spawn.stderr_mode = options.stderr_mode;
  process_.emplace(Process::spawn(std::move(spawn)));
  if (!options.wait_until_listening) return;

  std::optional<std::uint16_t> port;
  wait_until(
      [&] {
        port = listening_port(process_->stdout_text());
        return port.has_value() || !process_->running();
      },
      std::chrono::seconds(60));
  if (!port) {
    std::string err = process_->stderr_text();
    process_->stop();
    throw std::runtime_error("mnera-engine did not start listening; its errors: " + err);
  }
  port_ = *port;
}

EngineProcess::~EngineProcess() { stop(); }

std::optional<ExitStatus> EngineProcess::wait_for(std::chrono::milliseconds timeout) {
  if (!ended_) ended_ = process_->wait_for(timeout);
  return ended_;
}

ExitStatus EngineProcess::stop() {
  if (!ended_) ended_ = process_->stop(std::chrono::seconds(30));
  return *ended_;
}

}  // namespace mnera::test
