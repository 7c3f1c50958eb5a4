#include "host/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>

extern char** environ;

namespace mnera::shell {

namespace {

// The runs whose programs have started and are not reaped yet (their process ids are also their
// process groups' ids, valid until the reaping). Never destroyed: threads that outlive the
// shell's exit may still use it.
struct RunningRuns {
  std::mutex mutex;
  std::condition_variable reaped;
  std::set<pid_t> pids;  // guarded by mutex
  bool ending = false;   // guarded by mutex: the shell is exiting; no run may go on
};

RunningRuns& running_runs() {
  static auto* runs = new RunningRuns;
  return *runs;
}

void track(pid_t pid) {
  auto& runs = running_runs();
  std::lock_guard lock(runs.mutex);
  runs.pids.insert(pid);
  if (runs.ending) ::kill(-pid, SIGKILL);
}

// Reaps the ended child; it leaves the tracked set first, under the same lock as the kills, so a
// kill never reaches a process group whose id was given to someone else.
void reap(pid_t pid, int& wait_status) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  auto& runs = running_runs();
  std::lock_guard lock(runs.mutex);
  runs.pids.erase(pid);
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  runs.reaped.notify_all();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there; closes the descriptor at end of file or on a read error.
void drain_once(int& fd, std::string& into) {
  char buffer[16384];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close_fd(fd);
  }
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv) {
  CapturedRun run;
  if (argv.empty()) {
    run.spawn_error = EINVAL;
    return run;
  }
  // Close-on-exec keeps these ends out of children that other threads start meanwhile, which
  // would otherwise hold our pipes open past this child's end.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.spawn_error = errno;
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // A process group of its own, so that the program's own children end with it at the shell's exit.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    run.spawn_error = rc;
    return run;
  }
  track(pid);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};  // a negative fd is skipped
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) drain_once(out_fd, run.standard_output);
    if (fds[1].revents != 0) drain_once(err_fd, run.standard_error);
  }
  close_fd(out_fd);
  close_fd(err_fd);
  reap(pid, run.wait_status);
  return run;
}

bool exited_with_zero(const CapturedRun& run) {
  return run.spawn_error == 0 && WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0;
}

bool end_captured_runs(std::chrono::milliseconds limit) {
  auto& runs = running_runs();
  std::unique_lock lock(runs.mutex);
  runs.ending = true;
  for (pid_t pid : runs.pids) ::kill(-pid, SIGKILL);
  return runs.reaped.wait_for(lock, limit, [&] { return runs.pids.empty(); });
}

}  // namespace mnera::shell
