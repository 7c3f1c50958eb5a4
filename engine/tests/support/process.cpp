#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mnera::test {

namespace {

// Reads one pipe to its end on a thread of its own, so a chatty child never blocks on it.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The whole text once the pipe has ended; after `limit` (something else may still hold the
  // pipe open) what has arrived so far.
  std::string text_at_end(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    ended_cv_.wait_for(lock, limit, [this] { return ended_; });
    return text_;
  }

 private:
  void run() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        ended_cv_.notify_all();
        return;
      }
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_cv_;
  std::string text_;    // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  std::thread thread_;
};

std::runtime_error sys_error(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::strerror(err));
}

void close_pair(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) ::close(fds[i]);
}

ExitStatus decode(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  std::optional<ExitStatus> exit;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;

  bool poll() {
    if (exit) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) exit = decode(status);
    return !exit;
  }

  ~State() {
    if (pid > 0 && !exit) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // The readers finish once the child (and anything that inherited its pipes) is gone.
    out.reset();
    err.reset();
  }
};

Process Process::spawn(ProcessOptions options) {
  if (options.argv.empty()) throw std::invalid_argument("spawn: empty argv");

  // Everything the child needs is built before fork: after it only async-signal-safe calls run.
  std::map<std::string, std::string> env;
  if (options.inherit_env) {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  } else {
    // A clean environment still carries the sanitizers' options (suppressions among them), so that
    // a sanitized child reports as the tests do.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
  }
  for (auto& [k, v] : options.env) env[k] = v;
  for (auto& k : options.unset_env) env.erase(k);
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool search_path = options.argv[0].find('/') == std::string::npos;
  const std::string cwd = options.cwd.string();

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    close_pair(out_pipe);
    close_pair(err_pipe);
    close_pair(exec_pipe);
  };
  if ((options.stdout_mode == Output::capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.stderr_mode == Output::capture && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    cleanup();
    throw sys_error("spawn: pipe", err);
  }
  int devnull = -1;
  if (options.stdout_mode == Output::discard || options.stderr_mode == Output::discard) {
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    cleanup();
    if (devnull >= 0) ::close(devnull);
    throw sys_error("spawn: fork", err);
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    auto route = [&](Output mode, int pipe_write, int target) {
      if (mode == Output::capture) ::dup2(pipe_write, target);
      if (mode == Output::discard && devnull >= 0) ::dup2(devnull, target);
    };
    route(options.stdout_mode, out_pipe[1], STDOUT_FILENO);
    route(options.stderr_mode, err_pipe[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int err = errno;
      (void)!::write(exec_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    if (search_path) {
      ::execvpe(argv[0], argv.data(), envp.data());
    } else {
      ::execve(argv[0], argv.data(), envp.data());
    }
    int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }

  if (devnull >= 0) ::close(devnull);
  ::close(exec_pipe[1]);
  exec_pipe[1] = -1;
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  exec_pipe[0] = -1;

  auto state = std::make_unique<State>();
  state->pid = pid;
  if (out_pipe[0] >= 0) {
    ::close(out_pipe[1]);
    state->out = std::make_unique<PipeReader>(out_pipe[0]);
  }
  if (err_pipe[0] >= 0) {
    ::close(err_pipe[1]);
    state->err = std::make_unique<PipeReader>(err_pipe[0]);
  }
  if (n > 0) {
    state.reset();  // reaps the failed child
    throw sys_error("spawn " + options.argv[0], child_errno);
  }
  return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const { return state_->pid; }

bool Process::running() { return state_->poll(); }

void Process::send_signal(int sig) {
  if (running()) ::kill(state_->pid, sig);
}

void Process::terminate() { send_signal(SIGTERM); }

void Process::kill() { send_signal(SIGKILL); }

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout, std::chrono::milliseconds(5));
  return state_->exit;
}

ExitStatus Process::stop(std::chrono::milliseconds grace) {
  terminate();
  if (auto status = wait_for(grace)) return *status;
  kill();
  return *wait_for(std::chrono::seconds(30));
}

namespace {

// A child that has exited may still have output in the pipe that the reader has not taken yet.
std::string output_of(const std::unique_ptr<PipeReader>& reader, bool exited) {
  if (!reader) return "";
  return exited ? reader->text_at_end(std::chrono::seconds(10)) : reader->text();
}

}  // namespace

std::string Process::stdout_text() const { return output_of(state_->out, state_->exit.has_value()); }

std::string Process::stderr_text() const { return output_of(state_->err, state_->exit.has_value()); }

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
}

std::size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmHWM");
}

}  // namespace mnera::test
