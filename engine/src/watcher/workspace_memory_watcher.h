// The per-file logic of the workspace watcher: which files are followed, the baseline each file
// gets on first sight, the text added by a change and the debounce that holds back quick repeats.
// Safe to call from several threads: the per-file states are guarded by one lock.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mnera {

// Instruction files that agents append to; matched exactly, case included.
inline constexpr std::array<std::string_view, 6> SUPPORTED_MEMORY_FILENAMES{"AIDER.md",  "AGENTS.md", "CLAUDE.md",
                                                                            "GEMINI.md", "MEMORY.md", "OPENCLAW.md"};

// True when the last "/"-separated component of `path` is a supported file name.
bool should_watch_path(std::string_view path);
// The text that `current` adds to `previous`: the new tail when `current` starts with every line
// of `previous`, else every line of `current` not found among the lines of `previous`; lines are
// joined by "\n".
std::string extract_new_content(std::string_view previous, std::string_view current);
// Whitespace-separated words of the stripped text times 1.3, rounded up, at least 1.
std::int64_t estimate_watcher_token_count(std::string_view text);

// What the watcher knows of one followed file.
struct WatchState {
  std::string last_content;
  std::optional<std::int64_t> last_event_time_ms;
  std::optional<std::string> pending_diff;
  bool has_baseline = false;
};

class WorkspaceMemoryWatcher {
 public:
  explicit WorkspaceMemoryWatcher(std::int64_t debounce_window_ms = 500);

  // Takes the file's new content seen at `event_time_ms`; answers the text to publish, if any.
  // The first sight of a file only records its content.
  std::optional<std::string> handle_content_change(const std::string& path, const std::string& content,
                                                   std::int64_t event_time_ms);
  // The file went away: its timing and pending text are forgotten, its last content is kept.
  void handle_deleted(const std::string& path);
  // A copy of the file's state, or nullopt when it was never seen.
  std::optional<WatchState> state_of(const std::string& path) const;

  std::int64_t debounce_window_ms() const { return debounce_window_ms_; }

 private:
  const std::int64_t debounce_window_ms_;
  mutable std::mutex mutex_;
  std::map<std::string, WatchState> states_;  // guarded by mutex_
};

}  // namespace mnera
