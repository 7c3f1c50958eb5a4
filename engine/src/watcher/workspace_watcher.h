// The workspace watcher: follows the instruction files below its root folders and publishes the
// text added to one of them as an ingest event on "mnera.ingest.filewatcher". Its notifier runs on
// a thread of its own and hands every publication to the engine's event loop, waiting for it at
// most 5 seconds (stop() ends that wait at once).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async.h"
#include "core/models.h"
#include "watcher/workspace_memory_watcher.h"

namespace mnera {

class TreeNotifier;

// Hands one event to the bus on the event loop; answers false when nothing was sent (no bus).
using WatcherPublishFn = std::function<Task<bool>(std::string subject, MneraEventModel event)>;

inline constexpr std::chrono::seconds WATCHER_PUBLISH_WAIT{5};
inline constexpr std::chrono::seconds WATCHER_STOP_WAIT{5};
// Larger files are not read: instruction files are small, and each one is kept in memory.
inline constexpr std::uintmax_t WATCHER_MAX_FILE_BYTES = 16u * 1024 * 1024;

struct WorkspaceWatcherOptions {
  std::vector<std::string> watched_paths;  // root folders; trimmed, "~" expanded, normalised
  WatcherPublishFn publish;
  asio::any_io_executor loop;  // the engine's event loop
  std::int64_t debounce_window_ms = 500;
  std::string source = "filewatcher";
  std::string project = "default";
  std::function<std::string()> now_iso;  // event time stamps; default: UTC with microseconds and "Z"
};

class WorkspaceWatcherService : public std::enable_shared_from_this<WorkspaceWatcherService> {
 public:
  explicit WorkspaceWatcherService(WorkspaceWatcherOptions options);
  ~WorkspaceWatcherService();
  WorkspaceWatcherService(const WorkspaceWatcherService&) = delete;
  WorkspaceWatcherService& operator=(const WorkspaceWatcherService&) = delete;

  // Creates missing roots (a root that cannot be made is skipped with a warning), watches the
  // rest and takes the baseline of every followed file. Does nothing without roots or when
  // already running; without a usable root the watcher stays stopped. The blocking work runs on
  // the shared pool; the baseline never waits for the event loop.
  Task<void> start();
  // Ends any publication wait, stops the notifier and waits for its thread at most 5 seconds.
  Task<void> stop();
  // The notifier exists and its thread is alive.
  bool is_running() const;
  // The roots: as configured until a start, then the ones that were registered.
  std::vector<std::string> watched_paths() const;

  // A created or modified file (notifier thread): reads it and hands it to the per-file logic.
  void handle_fs_event(const std::string& path);
  // A deleted file (notifier thread).
  void handle_deleted(const std::string& path);
  // Reads every followed file below the roots with one time stamp, recording first sights.
  void scan_initial_state();

  WorkspaceMemoryWatcher& memory_watcher() { return memory_watcher_; }
  // Test hook: while held, the notifier reads no events, so the kernel's queue can overflow.
  void hold_reading_for_test(bool held);

 private:
  struct PublishGate;
  void start_blocking();
  // Builds the event and hands it to the loop; waits (bounded, interruptible) when `wait`.
  void publish_text(const std::string& path, const std::string& text, bool wait);

  const WatcherPublishFn publish_;
  const asio::any_io_executor loop_;
  const std::string source_;
  const std::string project_;
  const std::function<std::string()> now_iso_;
  WorkspaceMemoryWatcher memory_watcher_;
  const std::shared_ptr<PublishGate> gate_;

  mutable std::mutex mutex_;
  std::vector<std::string> watched_paths_;  // guarded by mutex_
  std::unique_ptr<TreeNotifier> notifier_;  // guarded by mutex_; null when stopped
};

// A root as the watcher keeps it: trimmed, leading "~" expanded, redundant separators and "."
// components removed, no trailing separator. Empty for a blank text.
std::string normalize_watch_root(const std::string& path);

}  // namespace mnera
