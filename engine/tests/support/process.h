// Child processes for tests: spawn a program with argv and environment (no shell), capture its
// output, signal it, and wait for it with a deadline.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mnera::test {

// Where a child's standard output or error goes.
enum class Output { inherit, capture, discard };

struct ProcessOptions {
  std::vector<std::string> argv;           // argv[0] is the program: a path, or a name looked up in PATH
  bool inherit_env = true;                 // start from this process's environment (else only the sanitizers' options)
  std::map<std::string, std::string> env;  // set (or override) these variables
  std::vector<std::string> unset_env;      // then remove these
  std::filesystem::path cwd;               // empty: this process's working directory
  Output stdout_mode = Output::capture;
  Output stderr_mode = Output::inherit;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = 0;
  int signal = 0;
  bool ok() const { return exited && code == 0; }
};

// A running child. The destructor kills it (SIGKILL) when it is still running and reaps it. The
// child also gets SIGKILL when the thread that spawned it ends, so a crashed test leaves no server
// behind.
class Process {
 public:
  // Starts the child; throws std::runtime_error (with errno's text) when it cannot be started.
  static Process spawn(ProcessOptions options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;
  // True until the child has ended (reaps it when it has).
  bool running();
  void send_signal(int sig);
  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  // Waits up to `timeout` for the child to end; nullopt when it is still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; returns how it ended.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Everything the child wrote to a captured stream so far.
  std::string stdout_text() const;
  std::string stderr_text() const;

  struct State;

 private:
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The peak resident memory of a running process, in bytes (VmHWM); throws when it cannot be read.
std::size_t peak_resident_bytes(pid_t pid);

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace mnera::test
