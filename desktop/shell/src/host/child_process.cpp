#include "host/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace mnera::shell {

struct ChildProcess::State {
  pid_t pid = 0;
  int stdin_fd = -1;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mutex: reaped by the waiter
  std::thread stdout_reader;
  std::thread stderr_reader;
  std::thread waiter;
};

namespace {

// Reads until the other end is closed; the lines are discarded.
void drain(int fd) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

// Waits for the child's end without reaping it, then reaps it under the lock, so that a kill
// taken under the same lock only ever reaches this child.
void wait_for_end(const std::shared_ptr<ChildProcess::State>& state) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(state->mutex);
  int status = 0;
  while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
  }
  state->ended = true;
  state->ended_cv.notify_all();
}

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string kv(*entry);
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    index[kv.substr(0, eq)] = out.size();
    out.push_back(std::move(kv));
  }
  for (const auto& [name, value] : extra) {
    std::string kv = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(kv);
    } else {
      index[name] = out.size();
      out.push_back(std::move(kv));
    }
  }
  return out;
}

void close_pair(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
  }
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
  if (state_) kill_and_reap();
}

pid_t ChildProcess::pid() const { return state_->pid; }

std::variant<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const ChildSpec& spec) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const std::string error = std::strerror(errno);
    close_pair(in_pipe);
    close_pair(out_pipe);
    close_pair(err_pipe);
    return error;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The child starts with default signal handling and an empty mask whatever this process set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv_ptrs;
  for (auto& a : argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<std::string> envp = merged_environment(spec.env);
  std::vector<char*> envp_ptrs;
  for (auto& e : envp) envp_ptrs.push_back(e.data());
  envp_ptrs.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      spec.program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attributes, argv_ptrs.data(), envp_ptrs.data())
          : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, argv_ptrs.data(), envp_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")";
  }
  auto state = std::make_shared<State>();
  state->pid = pid;
  state->stdin_fd = in_pipe[1];
  state->stdout_reader = std::thread(drain, out_pipe[0]);
  state->stderr_reader = std::thread(drain, err_pipe[0]);
  state->waiter = std::thread(wait_for_end, state);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

void ChildProcess::kill_and_reap() {
  std::unique_lock lock(state_->mutex);
  if (!state_->ended) ::kill(state_->pid, SIGKILL);
  if (state_->stdin_fd >= 0) {
    ::close(state_->stdin_fd);
    state_->stdin_fd = -1;
  }
  state_->ended_cv.wait(lock, [&] { return state_->ended; });
  lock.unlock();
  state_->waiter.join();
  // A grandchild may still hold the output pipes; the readers end when the last holder goes.
  state_->stdout_reader.detach();
  state_->stderr_reader.detach();
  state_.reset();
}

void ChildProcess::release(std::unique_ptr<ChildProcess> child) {
  std::shared_ptr<State> state = std::move(child->state_);
  {
    std::lock_guard lock(state->mutex);
    if (state->stdin_fd >= 0) {
      ::close(state->stdin_fd);
      state->stdin_fd = -1;
    }
  }
  // The threads hold the state and end with the child (or with this process).
  state->waiter.detach();
  state->stdout_reader.detach();
  state->stderr_reader.detach();
}

}  // namespace mnera::shell
