#include "upkeep/wal_maintenance.h"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <spdlog/spdlog.h>

#include "common/db.h"

namespace mnera {

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string env_value(const EnvMap& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

Task<void> sleep_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

nlohmann::ordered_json CheckpointResult::as_dict() const {
  return {{"busy", busy},
          {"log_frames", log_frames},
          {"checkpointed_frames", checkpointed_frames},
          {"wal_bytes", wal_bytes}};
}

long long wal_size(const std::string& db_path) {
  struct stat st {};
  if (::stat((db_path + "-wal").c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

CheckpointResult checkpoint(const std::string& db_path, const std::string& mode, double timeout_seconds) {
  static const std::set<std::string> modes{"FULL", "PASSIVE", "RESTART", "TRUNCATE"};
  if (!modes.count(mode)) throw std::invalid_argument("unknown checkpoint mode '" + mode + "'");
  CheckpointResult result;
  // Nothing to checkpoint before the stores have made the file; creating it here would leave an
  // empty database for the launch backup to copy.
  if (!std::filesystem::exists(db_path)) return result;
  {
    Db db(db_path, /*wal=*/false, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
    sqlite3_busy_timeout(db.handle(), static_cast<int>(timeout_seconds * 1000));
    db.exec("PRAGMA journal_size_limit=" + std::to_string(JOURNAL_SIZE_LIMIT));
    auto st = db.prepare("PRAGMA wal_checkpoint(" + mode + ")");
    if (st.step()) {
      result.busy = st.int64(0) != 0;
      result.log_frames = st.int64(1);
      result.checkpointed_frames = st.int64(2);
    }
  }
  result.wal_bytes = wal_size(db_path);
  return result;
}

Task<CheckpointResult> checkpoint_async(std::string db_path, std::string mode) {
  // Threads of their own: a checkpoint on demand or at shutdown never waits behind the scans,
  // archive work and uploads that fill the shared blocking pool. Two, so that one checkpoint
  // waiting for a lock does not hold up the next.
  static asio::thread_pool checkpoint_threads(2);
  auto job = [db_path, mode] { return checkpoint(db_path, mode); };  // named: see run_on
  co_return co_await run_on(checkpoint_threads.get_executor(), std::move(job));
}

double checkpoint_interval(const EnvMap& env) {
  auto raw = env_value(env, INTERVAL_ENV);
  auto value = trim(raw);
  if (value.empty()) return DEFAULT_INTERVAL_SECONDS;
  double parsed = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || ptr != value.data() + value.size() || std::isnan(parsed)) {
    spdlog::warn("Ignoring {}='{}' (not a number)", INTERVAL_ENV, raw);
    return DEFAULT_INTERVAL_SECONDS;
  }
  // A day at most: larger values (1e30, inf) would overflow the timer and make the loop spin.
  return std::min(parsed, MAX_INTERVAL_SECONDS);
}

Task<void> run_periodic_checkpoints(std::string db_path, double interval_seconds) {
  for (;;) {
    try {
      auto result = co_await checkpoint_async(db_path);
      if (result.busy)
        spdlog::info("WAL checkpoint was busy; {}/{} frames copied", result.checkpointed_frames, result.log_frames);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return;
      spdlog::warn("WAL checkpoint failed: {}", e.what());
    } catch (const std::exception& e) {
      spdlog::warn("WAL checkpoint failed: {}", e.what());
    }
    try {
      co_await sleep_for(interval_seconds);
    } catch (const boost::system::system_error&) {
      co_return;  // cancelled
    }
  }
}

std::optional<long> parent_pid(const EnvMap& env) {
  auto value = trim(env_value(env, PARENT_PID_ENV));
  if (value.empty()) return std::nullopt;
  long pid = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
  if (ec != std::errc() || ptr != value.data() + value.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool is_process_alive(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

Task<void> watch_parent(long pid, std::function<Task<void>()> on_gone, double interval_seconds,
                        std::function<bool(long)> is_alive) {
  while (is_alive(pid)) co_await sleep_for(interval_seconds);
  spdlog::warn("Desktop shell (pid {}) is gone; shutting down", pid);
  co_await on_gone();
}

}  // namespace mnera
