// Runs a program to its end with empty standard input and collects both of its outputs. Blocking:
// call it from a worker thread, never from the main thread.
#pragma once
#include <string>
#include <vector>

namespace mnera::shell {

struct CapturedRun {
  int spawn_error = 0;  // errno when the program could not be started; nothing else is set then
  int wait_status = 0;  // as waitpid reports it
  std::string standard_output;
  std::string standard_error;
};

// Runs argv[0] (looked up in PATH when it holds no "/") with argv as its arguments, standard input
// from /dev/null and the environment and working folder of this process; reads standard output
// and standard error together until both close, then reaps the child. No time limit.
CapturedRun run_captured(const std::vector<std::string>& argv);
// The program was started and exited by itself with status 0.
bool exited_with_zero(const CapturedRun& run);

}  // namespace mnera::shell
