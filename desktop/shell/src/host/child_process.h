// A child program of the shell with pipes on its standard input, output and error. Two reader
// threads drain and discard its output line by line so it never blocks on a full pipe, and a
// waiter thread notices its end without reaping it before the handle knows (so a kill can never
// hit a recycled process id).
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mnera::shell {

struct ChildSpec {
  std::string program;                                   // a path, or a name looked up in PATH
  std::vector<std::string> args;                         // arguments after the program
  std::vector<std::pair<std::string, std::string>> env;  // set over this process's environment, in order
};

class ChildProcess {
 public:
  // Starts the child; answers the handle or the system's error text.
  static std::variant<std::unique_ptr<ChildProcess>, std::string> spawn(const ChildSpec& spec);
  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  // SIGKILL when still running, closes its input pipe and waits until it is reaped.
  void kill_and_reap();
  // Lets the child run on unowned: closes its input pipe; its output is still drained while this
  // process lives, and nothing kills it.
  static void release(std::unique_ptr<ChildProcess> child);

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace mnera::shell
