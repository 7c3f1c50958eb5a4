// A recursive file-system change notifier on inotify, with a thread of its own: one watch per
// folder, folders created or moved in below a root are watched as they appear, a move inside the
// tree is reported as one move (paired by cookie), a lost event queue is answered by a rescan,
// and symbolic links are never followed.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mnera {

// What the notifier reports, on its own thread. Folders themselves are never reported.
struct TreeNotifierCallbacks {
  // A regular file was closed after writing, moved in, or found in a new folder or by a rescan.
  std::function<void(const std::string& path)> on_changed;
  // A file was deleted or moved out of the watched tree.
  std::function<void(const std::string& path)> on_deleted;
  // A file moved inside the watched tree.
  std::function<void(const std::string& from, const std::string& to)> on_moved;
};

class TreeNotifier {
 public:
  // Opens an inotify instance; throws std::system_error when the system refuses one.
  explicit TreeNotifier(TreeNotifierCallbacks callbacks);
  // Stops the thread (see stop) and closes the instance.
  ~TreeNotifier();
  TreeNotifier(const TreeNotifier&) = delete;
  TreeNotifier& operator=(const TreeNotifier&) = delete;

  // Watches the folder `root` and every folder below it; call before start(). Answers false
  // with `error` set when the root itself cannot be watched (folders below that cannot be
  // watched are logged and left out).
  bool add_root(const std::string& root, std::string& error);
  // Starts the thread that reads and reports events.
  void start();
  // Asks the thread to end and waits for it at most `limit`; true when it ended.
  bool stop(std::chrono::milliseconds limit);
  // True between start() and the end of the thread.
  bool is_alive() const;

  // Test hook: while held, the thread reads nothing, so the kernel's queue fills up.
  void hold_reading_for_test(bool held);

 private:
  struct Shared;
  void run();
  void read_batch(std::vector<char>& buffer);
  // Watches `dir` and the folders below it; reports the regular files found when `report_files`.
  void watch_tree(const std::string& dir, bool report_files, bool is_root = false);
  void forget_tree(const std::string& dir);
  void rename_tree(const std::string& from, const std::string& to);
  void rescan();
  bool add_watch(const std::string& dir, std::string* error, bool follow_link = false);

  const TreeNotifierCallbacks callbacks_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: stop and test-hook changes wake the thread
  std::vector<std::string> roots_;
  // Watch descriptor to folder path; touched by add_root before start and by the thread after.
  std::unordered_map<int, std::string> folders_;
  bool watch_limit_logged_ = false;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace mnera
