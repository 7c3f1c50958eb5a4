#include "watcher/workspace_watcher.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <spdlog/spdlog.h>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "bus/bus.h"
#include "common/ids.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "watcher/tree_notifier.h"

namespace mnera {

namespace fs = std::filesystem;

namespace {

std::string normalize_event_path(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string default_now_iso() { return format_stored(now_utc()) + "Z"; }

// The text of a followed file, or nullopt when it is not a regular file (links are not followed),
// is too large, cannot be read or is not UTF-8.
std::optional<std::string> read_followed_file(const std::string& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size > WATCHER_MAX_FILE_BYTES) {
    spdlog::warn("Workspace watcher skips {}: larger than {} bytes", path, WATCHER_MAX_FILE_BYTES);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(content).str();
  if (!is_valid_utf8(text)) {
    spdlog::debug("Workspace watcher skips {}: not UTF-8", path);
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::string normalize_watch_root(const std::string& path) {
  const std::string trimmed = strip(path);
  if (trimmed.empty()) return {};
  return normalize_event_path(expand_user(trimmed));
}

// Lets stop() end the notifier thread's wait for a publication at once.
struct WorkspaceWatcherService::PublishGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;  // guarded by mutex
};

WorkspaceWatcherService::WorkspaceWatcherService(WorkspaceWatcherOptions options)
    : publish_(std::move(options.publish)),
      loop_(std::move(options.loop)),
      source_(std::move(options.source)),
      project_(std::move(options.project)),
      now_iso_(options.now_iso ? std::move(options.now_iso) : std::function<std::string()>(default_now_iso)),
      memory_watcher_(options.debounce_window_ms),
      gate_(std::make_shared<PublishGate>()) {
  for (const auto& path : options.watched_paths) {
    std::string root = normalize_watch_root(path);
    if (!root.empty()) watched_paths_.push_back(std::move(root));
  }
}

WorkspaceWatcherService::~WorkspaceWatcherService() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->closed = true;
  }
  gate_->cv.notify_all();
  notifier_.reset();  // joins the notifier thread before the members it calls go away
}

Task<void> WorkspaceWatcherService::start() {
  auto job = [self = shared_from_this()] { self->start_blocking(); };
  co_await run_blocking(std::move(job));
}

void WorkspaceWatcherService::start_blocking() {
  std::vector<std::string> roots;
  {
    std::lock_guard lock(mutex_);
    if (notifier_ || watched_paths_.empty()) return;
    roots = watched_paths_;
  }
  TreeNotifierCallbacks callbacks;
  callbacks.on_changed = [this](const std::string& path) { handle_fs_event(path); };
  callbacks.on_deleted = [this](const std::string& path) { handle_deleted(path); };
  callbacks.on_moved = [this](const std::string& from, const std::string& to) {
    handle_deleted(from);
    handle_fs_event(to);
  };
  auto notifier = std::make_unique<TreeNotifier>(std::move(callbacks));

  std::vector<std::string> registered;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      fs::create_directories(root, ec);
      if (ec) {
        spdlog::warn("Skipping workspace watch path {}: {}", root, ec.message());
        continue;
      }
    }
    std::string error;
    if (!notifier->add_root(root, error)) {
      spdlog::warn("Skipping workspace watch path {}: {}", root, error);
      continue;
    }
    registered.push_back(root);
  }
  if (registered.empty()) return;

  {
    std::lock_guard lock(gate_->mutex);
    gate_->closed = false;
  }
  notifier->start();
  {
    std::lock_guard lock(mutex_);
    watched_paths_ = std::move(registered);
    notifier_ = std::move(notifier);
  }
  scan_initial_state();
}

Task<void> WorkspaceWatcherService::stop() {
  std::unique_ptr<TreeNotifier> notifier;
  {
    std::lock_guard lock(mutex_);
    notifier = std::move(notifier_);
  }
  if (!notifier) co_return;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->closed = true;
  }
  gate_->cv.notify_all();
  auto self = shared_from_this();
  auto job = [self, notifier = std::move(notifier)]() mutable {
    if (notifier->stop(WATCHER_STOP_WAIT)) return;
    spdlog::warn("Workspace watcher thread did not stop within {} s; leaving it to finish", WATCHER_STOP_WAIT.count());
    // The service stays alive until its notifier thread is done with it.
    std::thread([self, notifier = std::move(notifier)]() mutable { notifier.reset(); }).detach();
  };
  co_await run_blocking(std::move(job));
}

bool WorkspaceWatcherService::is_running() const {
  std::lock_guard lock(mutex_);
  return notifier_ && notifier_->is_alive();
}

std::vector<std::string> WorkspaceWatcherService::watched_paths() const {
  std::lock_guard lock(mutex_);
  return watched_paths_;
}

void WorkspaceWatcherService::hold_reading_for_test(bool held) {
  std::lock_guard lock(mutex_);
  if (notifier_) notifier_->hold_reading_for_test(held);
}

void WorkspaceWatcherService::handle_fs_event(const std::string& raw_path) {
  const std::string path = normalize_event_path(raw_path);
  if (!should_watch_path(path)) return;
  auto content = read_followed_file(path);
  if (!content) return;
  if (auto text = memory_watcher_.handle_content_change(path, *content, now_ms()))
    publish_text(path, *text, /*wait=*/true);
}

void WorkspaceWatcherService::handle_deleted(const std::string& raw_path) {
  memory_watcher_.handle_deleted(normalize_event_path(raw_path));
}

void WorkspaceWatcherService::scan_initial_state() {
  const std::int64_t scan_time = now_ms();
  for (const auto& root : watched_paths()) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = normalize_event_path(it->path().string());
      if (!should_watch_path(path)) continue;
      auto content = read_followed_file(path);  // an unreadable file is skipped
      if (!content) continue;
      // A file the notifier saw first may already have a change to publish; the scan does not
      // wait for the event loop.
      if (auto text = memory_watcher_.handle_content_change(path, *content, scan_time))
        publish_text(path, *text, /*wait=*/false);
    }
  }
}

void WorkspaceWatcherService::publish_text(const std::string& path, const std::string& text, bool wait) {
  MneraEventModel event;
  event.id = uuid4();
  event.source = source_;
  event.event_type = "ingest";
  event.content = text;
  event.content_hash = sha256_hex(text);
  event.token_count = estimate_watcher_token_count(text);
  event.timestamp = now_iso_();
  event.metadata = nlohmann::ordered_json::object();
  event.metadata["project"] = project_;
  event.metadata["source_session"] = "workspace-watcher";
  event.metadata["watched_path"] = path;
  event.metadata["filename"] = fs::path(path).filename().string();
  event.metadata["ingest_source"] = "workspace_file";

  auto gate = gate_;
  auto done = std::make_shared<bool>(false);  // guarded by gate->mutex
  auto publication = [publish = publish_, event = std::move(event)]() mutable -> Task<bool> {
    if (!publish) co_return false;
    co_return co_await publish(std::string(SUBJECT_INGEST_FILEWATCHER), std::move(event));
  };
  asio::co_spawn(loop_, std::move(publication), [gate, done, path](std::exception_ptr error, bool) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        spdlog::warn("Workspace watcher could not publish the change of {}: {}", path, e.what());
      }
    }
    {
      std::lock_guard lock(gate->mutex);
      *done = true;
    }
    gate->cv.notify_all();
  });
  if (!wait) return;
  std::unique_lock lock(gate->mutex);
  if (!gate->cv.wait_for(lock, WATCHER_PUBLISH_WAIT, [&] { return *done || gate->closed; }))
    spdlog::warn("Workspace watcher gave up waiting for the publication of {}", path);
}

}  // namespace mnera
