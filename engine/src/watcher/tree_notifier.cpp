#include "watcher/tree_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <spdlog/spdlog.h>
#include <system_error>

namespace mnera {

namespace fs = std::filesystem;

namespace {

// A file counts as changed when a writer closes it (or it is moved in), never while it is being
// written: a save that truncates and rewrites is seen once, complete. Creations are only used for
// folders.
constexpr std::uint32_t WATCH_MASK =
    IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How long the second half of a move may lag behind the first before the first counts alone.
constexpr int MOVE_PAIR_WAIT_MS = 20;

bool is_under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Calls a report callback; an error there is logged so that the thread goes on.
template <class F, class... Args>
void report(const F& callback, const Args&... args) {
  if (!callback) return;
  try {
    callback(args...);
  } catch (const std::exception& e) {
    spdlog::warn("Workspace watcher event failed: {}", e.what());
  }
}

}  // namespace

struct TreeNotifier::Shared {
  std::atomic<bool> alive{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> held{false};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mutex
};

TreeNotifier::TreeNotifier(TreeNotifierCallbacks callbacks)
    : callbacks_(std::move(callbacks)), shared_(std::make_shared<Shared>()) {
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(inotify_fd_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
}

TreeNotifier::~TreeNotifier() {
  stop(std::chrono::milliseconds(0));
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

bool TreeNotifier::add_watch(const std::string& dir, std::string* error, bool follow_link) {
  const std::uint32_t mask = follow_link ? (WATCH_MASK & ~static_cast<std::uint32_t>(IN_DONT_FOLLOW)) : WATCH_MASK;
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    if (err == ENOSPC) {
      if (!watch_limit_logged_)
        spdlog::warn(
            "Workspace watcher reached the inotify watch limit (fs.inotify.max_user_watches); "
            "{} and further folders are not watched",
            dir);
      watch_limit_logged_ = true;
    } else {
      spdlog::debug("Workspace watcher cannot watch {}: {}", dir, std::strerror(err));
    }
    if (error) *error = std::strerror(err);
    return false;
  }
  folders_[wd] = dir;
  return true;
}

void TreeNotifier::watch_tree(const std::string& dir, bool report_files, bool is_root) {
  if (!add_watch(dir, nullptr, is_root)) return;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      if (!add_watch(it->path().string(), nullptr)) it.disable_recursion_pending();
    } else if (report_files && fs::is_regular_file(status)) {
      report(callbacks_.on_changed, it->path().string());
    }
  }
}

void TreeNotifier::forget_tree(const std::string& dir) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (is_under(it->second, dir)) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void TreeNotifier::rename_tree(const std::string& from, const std::string& to) {
  for (auto& [wd, path] : folders_)
    if (is_under(path, from)) path = to + path.substr(from.size());
  std::error_code ec;
  fs::recursive_directory_iterator it(to, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!fs::is_regular_file(it->symlink_status(ec))) continue;
    const std::string now = it->path().string();
    report(callbacks_.on_moved, from + now.substr(to.size()), now);
  }
}

void TreeNotifier::rescan() {
  spdlog::warn("Workspace watcher event queue overflowed; rescanning the watched folders");
  for (const auto& root : roots_) watch_tree(root, true, /*is_root=*/true);
}

bool TreeNotifier::add_root(const std::string& root, std::string& error) {
  // A root given as a link to a folder is followed; nothing below it is.
  if (!add_watch(root, &error, /*follow_link=*/true)) return false;
  roots_.push_back(root);
  watch_tree(root, false, /*is_root=*/true);
  return true;
}

void TreeNotifier::start() {
  shared_->alive = true;
  thread_ = std::thread([this] { run(); });
}

bool TreeNotifier::stop(std::chrono::milliseconds limit) {
  shared_->stop_requested = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  if (!thread_.joinable()) return true;
  std::unique_lock lock(shared_->mutex);
  return shared_->ended_cv.wait_for(lock, limit, [&] { return shared_->ended; });
}

bool TreeNotifier::is_alive() const { return shared_->alive; }

void TreeNotifier::hold_reading_for_test(bool held) {
  shared_->held = held;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void TreeNotifier::run() {
  std::vector<char> buffer(64 * 1024);
  while (!shared_->stop_requested) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    const nfds_t count = shared_->held ? 1 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      spdlog::error("Workspace watcher stopped: poll failed: {}", std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t value = 0;
      [[maybe_unused]] auto got = ::read(wake_fd_, &value, sizeof value);
      continue;
    }
    if (count == 2 && (fds[1].revents & POLLIN)) read_batch(buffer);
  }
  shared_->alive = false;
  std::lock_guard lock(shared_->mutex);
  shared_->ended = true;
  shared_->ended_cv.notify_all();
}

void TreeNotifier::read_batch(std::vector<char>& buffer) {
  struct MovedOut {
    std::uint32_t cookie;
    std::string path;
    bool folder;
  };
  std::optional<MovedOut> moved_from;
  auto flush_moved_from = [&] {
    if (!moved_from) return;
    if (moved_from->folder) {
      forget_tree(moved_from->path);
    } else {
      report(callbacks_.on_deleted, moved_from->path);
    }
    moved_from.reset();
  };
  std::string last_changed;  // one report for a run of writes to one file

  while (true) {
    const ssize_t n = ::read(inotify_fd_, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::uint32_t mask = event->mask;
      if (mask & IN_Q_OVERFLOW) {
        flush_moved_from();
        last_changed.clear();
        rescan();
        continue;
      }
      if (mask & IN_IGNORED) {
        folders_.erase(event->wd);
        continue;
      }
      const auto folder = folders_.find(event->wd);
      if (folder == folders_.end() || event->len == 0) continue;
      const std::string path = folder->second + "/" + std::string(event->name);
      const bool is_folder = mask & IN_ISDIR;

      if ((mask & IN_MOVED_TO) && moved_from && moved_from->cookie == event->cookie) {
        if (is_folder) {
          rename_tree(moved_from->path, path);
        } else {
          report(callbacks_.on_moved, moved_from->path, path);
        }
        moved_from.reset();
        last_changed.clear();
        continue;
      }
      flush_moved_from();
      if (mask & IN_MOVED_FROM) {
        moved_from = MovedOut{event->cookie, path, is_folder};
        last_changed.clear();
        continue;
      }
      if (is_folder) {
        if (mask & (IN_CREATE | IN_MOVED_TO)) watch_tree(path, true);
        last_changed.clear();
        continue;
      }
      if (mask & IN_DELETE) {
        report(callbacks_.on_deleted, path);
        last_changed.clear();
      } else if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        if (path != last_changed) report(callbacks_.on_changed, path);
        last_changed = path;
      }
    }
    // The other half of a move may still be on its way.
    if (!moved_from) break;
    pollfd more{inotify_fd_, POLLIN, 0};
    if (::poll(&more, 1, MOVE_PAIR_WAIT_MS) <= 0) break;
  }
  flush_moved_from();
}

}  // namespace mnera
