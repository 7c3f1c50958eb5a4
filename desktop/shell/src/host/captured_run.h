// Runs a program to its end with empty standard input and collects both of its outputs. Blocking:
// call it from a worker thread, never from the main thread.
#pragma once
#include <chrono>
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
// and standard error together until both close, then reaps the child. No time limit of its own:
// the program runs in a process group of its own, which end_captured_runs can end.
CapturedRun run_captured(const std::vector<std::string>& argv);
// The program was started and exited by itself with status 0.
bool exited_with_zero(const CapturedRun& run);

// For the shell's exit: kills (SIGKILL) the process group of every run still going, and of every
// run that starts from now on, then waits up to `limit` until their callers have reaped them.
// Answers true when none is left unreaped.
bool end_captured_runs(std::chrono::milliseconds limit);

}  // namespace mnera::shell
