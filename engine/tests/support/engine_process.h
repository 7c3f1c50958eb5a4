// The engine program (build/bin/mnera-engine) as a test fixture: started on a free loopback port
// with a fresh data folder and a clean environment, stopped at destruction.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/test_support.h"

namespace mnera::test {

struct EngineProcessOptions {
  // TOLLVEX_ENDPOINT_FILE for the engine (a stand-in's endpoint file); empty: none.
  std::string tollvex_endpoint_file;
  // Further environment variables (settings); PATH, HOME, MNERA_DATA_DIR and MNERA_BACKEND are set
  // by the fixture, nothing else is inherited. MNERA_DISCOVERY_PEERS is "" (no peer probed at
  // start-up) unless given here.
  std::map<std::string, std::string> env;
  // An existing data folder to use instead of a fresh temporary one.
  std::string data_dir;
  Output stderr_mode = Output::capture;
  // Another copy of the engine program to run (one without vec0.so beside it, say); empty: the
  // built one.
  std::string executable;
  // Whether the constructor waits for the "Listening on" line; without the wait, port() is 0 and
  // the test watches the start-up itself.
  bool wait_until_listening = true;
};

class EngineProcess {
 public:
  // Starts the engine with the port argument "0" and waits (bounded) for its
  // "Listening on http://HOST:PORT" line (unless told not to); throws std::runtime_error when it
  // does not come up.
  explicit EngineProcess(EngineProcessOptions options = {});
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The engine's home folder (HOME), which is also its working folder.
  const std::filesystem::path& home_dir() const { return home_.path(); }
  // The data folder (mnera.db lives there).
  const std::string& data_dir() const { return data_dir_; }
  pid_t pid() const { return process_->pid(); }
  // SIGTERM and wait; returns how it ended.
  ExitStatus stop();
  // Waits up to `timeout` for the engine to end by itself; nullopt when it is still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  std::string stdout_text() const { return process_->stdout_text(); }
  std::string stderr_text() const { return process_->stderr_text(); }

 private:
  TempDir home_;
  std::string data_dir_;
  std::optional<Process> process_;
  std::uint16_t port_ = 0;
  std::optional<ExitStatus> ended_;
};

}  // namespace mnera::test
