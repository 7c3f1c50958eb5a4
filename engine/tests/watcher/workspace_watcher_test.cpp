// The workspace watcher on real inotify over temporary folders: appends become ingest events,
// first sights and unchanged saves publish nothing, new folders and moves are followed, a lost
// event queue is made good by a rescan, and roots are created or skipped.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "bus/bus.h"
#include "common/ids.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "watcher/workspace_watcher.h"

namespace mnera::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Published {
  std::string subject;
  MneraEventModel event;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
void append_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// An event loop on a thread of its own that records what the watcher publishes.
class WatcherHarness {
 public:
  WatcherHarness() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~WatcherHarness() {
    if (watcher_) run(watcher_->stop());
    watcher_.reset();
    work_.reset();
    thread_.join();
  }

  // Creates and starts a watcher over `roots` (debounce 0: every change stands alone).
  WorkspaceWatcherService& start(std::vector<std::string> roots, std::int64_t debounce_ms = 0) {
    WorkspaceWatcherOptions options;
    options.watched_paths = std::move(roots);
    options.loop = io_.get_executor();
    options.debounce_window_ms = debounce_ms;
    options.publish = [this](std::string subject, MneraEventModel event) -> Task<bool> {
      std::lock_guard lock(mutex_);
      published_.push_back({std::move(subject), std::move(event)});
      co_return true;
    };
    watcher_ = std::make_shared<WorkspaceWatcherService>(std::move(options));
    run(watcher_->start());
    return *watcher_;
  }
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  std::vector<Published> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // Waits (bounded) until `count` events were published; answers the events.
  std::vector<Published> wait_for_events(std::size_t count) {
    wait_until([&] { return published().size() >= count; }, 60s);
    return published();
  }
  // Waits (bounded) until the watcher has taken the file's baseline.
  bool wait_for_baseline(const fs::path& path) {
    return wait_until([&] { return watcher_->memory_watcher().state_of(path.string()).has_value(); }, 60s);
  }
  WorkspaceWatcherService& watcher() { return *watcher_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<WorkspaceWatcherService> watcher_;
  mutable std::mutex mutex_;
  std::vector<Published> published_;  // guarded by mutex_
};

TEST(WorkspaceWatcher, AppendedTextBecomesOneIngestEventAndUnchangedSavesNone) {
  TempDir dir;
  const fs::path root = dir.path() / "ws";
  const fs::path claude = root / "repo" / "CLAUDE.md";
  write_file(claude, "# Rules\n");
  write_file(root / "repo" / "notes.md", "notes\n");
  write_file(root / "repo" / "claude.md", "lower\n");
  WatcherHarness harness;
  auto& watcher = harness.start({root.string() + "/"});
  ASSERT_TRUE(watcher.is_running());
  EXPECT_EQ(watcher.watched_paths(), std::vector<std::string>{root.string()});
  EXPECT_TRUE(harness.published().empty());  // the baseline publishes nothing

  append_file(claude, "use pnpm\nrun tests\n");
  auto events = harness.wait_for_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subject, "mnera.ingest.filewatcher");
  const auto& event = events[0].event;
  EXPECT_TRUE(is_uuid(event.id));
  EXPECT_EQ(event.source, "filewatcher");
  EXPECT_EQ(event.event_type, "ingest");
  EXPECT_EQ(event.content, "use pnpm\nrun tests");
  EXPECT_EQ(event.content_hash, sha256_hex("use pnpm\nrun tests"));
  EXPECT_EQ(event.token_count, 6);
  EXPECT_TRUE(std::regex_match(event.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << event.timestamp;
  EXPECT_EQ(event.metadata.dump(), nlohmann::ordered_json({{"project", "default"},
                                                           {"source_session", "workspace-watcher"},
                                                           {"watched_path", claude.string()},
                                                           {"filename", "CLAUDE.md"},
                                                           {"ingest_source", "workspace_file"}})
                                       .dump());

  // An unchanged save and changes to files that are not followed publish nothing: the next event
  // is the marker.
  write_file(claude, "# Rules\nuse pnpm\nrun tests\n");
  append_file(root / "repo" / "notes.md", "more notes\n");
  append_file(root / "repo" / "claude.md", "more lower\n");
  append_file(claude, "marker\n");
  events = harness.wait_for_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event.content, "marker");
}

TEST(WorkspaceWatcher, NewFoldersAreWatchedAndNewFilesOnlyBaselined) {
  TempDir dir;
  WatcherHarness harness;
  harness.start({dir.path().string()});
  const fs::path agents = dir.path() / "a" / "b" / "AGENTS.md";
  write_file(agents, "first\n");
  ASSERT_TRUE(harness.wait_for_baseline(agents));
  append_file(agents, "second\n");
  auto events = harness.wait_for_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.content, "second");
  EXPECT_EQ(events[0].event.metadata["watched_path"], agents.string());
}

TEST(WorkspaceWatcher, FilesAndFoldersMovedInWithinAndOut) {
  TempDir dir;
  const fs::path root = dir.path() / "ws";
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "CLAUDE.md", "from outside\n");
  write_file(root / "AGENTS.md", "agents\n");
  WatcherHarness harness;
  harness.start({root.string()});
  std::size_t expected = 0;
  auto append_and_expect = [&](const fs::path& file, const std::string& line) {
    append_file(file, line + "\n");
    auto events = harness.wait_for_events(++expected);
    ASSERT_EQ(events.size(), expected);
    EXPECT_EQ(events.back().event.content, line);
    EXPECT_EQ(events.back().event.metadata["watched_path"], file.string());
  };

  // A file moved in is first seen there: baseline only.
  fs::create_directories(root / "sub");
  fs::rename(outside / "CLAUDE.md", root / "sub" / "CLAUDE.md");
  ASSERT_TRUE(harness.wait_for_baseline(root / "sub" / "CLAUDE.md"));
  append_and_expect(root / "sub" / "CLAUDE.md", "after move in");

  // A folder moved inside the tree keeps being watched under its new name.
  fs::rename(root / "sub", root / "renamed");
  ASSERT_TRUE(harness.wait_for_baseline(root / "renamed" / "CLAUDE.md"));
  append_and_expect(root / "renamed" / "CLAUDE.md", "after folder move");

  // A file moved within the tree.
  fs::rename(root / "renamed" / "CLAUDE.md", root / "MEMORY.md");
  ASSERT_TRUE(harness.wait_for_baseline(root / "MEMORY.md"));
  append_and_expect(root / "MEMORY.md", "after rename");

  // Moved out: its changes go unseen; the next event is the marker of another file.
  fs::rename(root / "MEMORY.md", outside / "MEMORY.md");
  fs::rename(root / "renamed", outside / "renamed");
  append_file(outside / "MEMORY.md", "unseen\n");
  write_file(outside / "renamed" / "GEMINI.md", "unseen folder\n");
  append_file(outside / "renamed" / "GEMINI.md", "unseen either\n");
  append_and_expect(root / "AGENTS.md", "marker");
}

TEST(WorkspaceWatcher, AnOverflowedEventQueueIsAnsweredByARescan) {
  TempDir dir;
  const fs::path claude = dir.path() / "CLAUDE.md";
  write_file(claude, "base\n");
  LogCapture logs;
  WatcherHarness harness;
  auto& watcher = harness.start({dir.path().string()});
  watcher.hold_reading_for_test(true);
  // Each new empty file queues two events (create, close); enough of them overflow the queue.
  std::size_t queue_limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  for (std::size_t i = 0; i < queue_limit / 2 + 64; ++i) std::ofstream(dir.path() / ("flood-" + std::to_string(i)));
  append_file(claude, "after overflow\n");
  watcher.hold_reading_for_test(false);
  auto events = harness.wait_for_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.content, "after overflow");
  EXPECT_TRUE(logs.contains("event queue overflowed"));
}

TEST(WorkspaceWatcher, RootsAreTrimmedExpandedCreatedOrSkipped) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  write_file(dir.path() / "plain-file", "x");
  LogCapture logs;
  {
    WatcherHarness harness;
    auto& watcher = harness.start({"  ~/made/here  ", (dir.path() / "plain-file" / "sub").string(), "   "});
    EXPECT_TRUE(watcher.is_running());
    EXPECT_EQ(watcher.watched_paths(), std::vector<std::string>{(dir.path() / "made" / "here").string()});
    EXPECT_TRUE(fs::is_directory(dir.path() / "made" / "here"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
    EXPECT_TRUE(logs.contains("Skipping workspace watch path " + (dir.path() / "plain-file" / "sub").string()));
  }
  {
    WatcherHarness harness;
    auto& watcher = harness.start({(dir.path() / "plain-file" / "sub").string()});
    EXPECT_FALSE(watcher.is_running());
  }
  {
    WatcherHarness harness;
    auto& watcher = harness.start({});
    EXPECT_FALSE(watcher.is_running());
  }
}

TEST(WorkspaceWatcher, UnreadableFilesAndLinksAreSkippedAtBaseline) {
  TempDir dir;
  write_file(dir.path() / "bad" / "CLAUDE.md", std::string("\xff\xfe not text\n"));
  write_file(dir.path() / "good" / "CLAUDE.md", "good\n");
  write_file(dir.path() / "elsewhere.md", "linked\n");
  fs::create_directories(dir.path() / "link");
  fs::create_symlink(dir.path() / "elsewhere.md", dir.path() / "link" / "AGENTS.md");
  WatcherHarness harness;
  auto& watcher = harness.start({dir.path().string()});
  ASSERT_TRUE(watcher.is_running());
  EXPECT_TRUE(watcher.memory_watcher().state_of((dir.path() / "good" / "CLAUDE.md").string()));
  EXPECT_FALSE(watcher.memory_watcher().state_of((dir.path() / "bad" / "CLAUDE.md").string()));
  EXPECT_FALSE(watcher.memory_watcher().state_of((dir.path() / "link" / "AGENTS.md").string()));
}

TEST(WorkspaceWatcher, StopEndsTheNotifier) {
  TempDir dir;
  WatcherHarness harness;
  auto& watcher = harness.start({dir.path().string()});
  ASSERT_TRUE(watcher.is_running());
  harness.run(watcher.stop());
  EXPECT_FALSE(watcher.is_running());
  harness.run(watcher.stop());  // a second stop is harmless
  EXPECT_FALSE(watcher.is_running());
}

}  // namespace
}  // namespace mnera::test
