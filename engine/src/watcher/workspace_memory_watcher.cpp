#include "watcher/workspace_memory_watcher.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "common/text.h"

namespace mnera {

bool should_watch_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::find(SUPPORTED_MEMORY_FILENAMES.begin(), SUPPORTED_MEMORY_FILENAMES.end(), name) !=
         SUPPORTED_MEMORY_FILENAMES.end();
}

namespace {

std::string join_lines(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (it != begin) out += '\n';
    out += *it;
  }
  return out;
}

}  // namespace

std::string extract_new_content(std::string_view previous, std::string_view current) {
  const auto old_lines = splitlines(previous);
  const auto new_lines = splitlines(current);
  if (new_lines.size() >= old_lines.size() && std::equal(old_lines.begin(), old_lines.end(), new_lines.begin()))
    return join_lines(new_lines.begin() + static_cast<std::ptrdiff_t>(old_lines.size()), new_lines.end());
  const std::unordered_set<std::string> known(old_lines.begin(), old_lines.end());
  std::vector<std::string> added;
  for (const auto& line : new_lines)
    if (!known.contains(line)) added.push_back(line);
  return join_lines(added.begin(), added.end());
}

std::int64_t estimate_watcher_token_count(std::string_view text) {
  const auto words = split_whitespace(strip(text)).size();
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(static_cast<double>(words) * 1.3)));
}

WorkspaceMemoryWatcher::WorkspaceMemoryWatcher(std::int64_t debounce_window_ms)
    : debounce_window_ms_(debounce_window_ms) {}

std::optional<std::string> WorkspaceMemoryWatcher::handle_content_change(const std::string& path,
                                                                         const std::string& content,
                                                                         std::int64_t event_time_ms) {
  std::lock_guard lock(mutex_);
  WatchState& state = states_[path];
  if (!state.has_baseline) {
    state.last_content = content;
    state.last_event_time_ms = event_time_ms;
    state.has_baseline = true;
    return std::nullopt;
  }
  const std::string added = extract_new_content(state.last_content, content);
  if (content != state.last_content) state.last_content = content;
  const std::string stripped = strip(added);

  if (stripped.empty() && !state.pending_diff) {
    state.last_event_time_ms = event_time_ms;
    return std::nullopt;
  }
  // Within the window a change only becomes pending; a pending text is never replaced.
  if (state.last_event_time_ms && event_time_ms - *state.last_event_time_ms < debounce_window_ms_) {
    if (!state.pending_diff) state.pending_diff = stripped;
    state.last_event_time_ms = event_time_ms;
    return std::nullopt;
  }
  std::string text = state.pending_diff ? *state.pending_diff : stripped;
  state.pending_diff.reset();
  state.last_event_time_ms = event_time_ms;
  if (text.empty()) return std::nullopt;
  return text;
}

void WorkspaceMemoryWatcher::handle_deleted(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = states_.find(path);
  if (it == states_.end()) return;
  it->second.last_event_time_ms.reset();
  it->second.pending_diff.reset();
}

std::optional<WatchState> WorkspaceMemoryWatcher::state_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(path);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

}  // namespace mnera
