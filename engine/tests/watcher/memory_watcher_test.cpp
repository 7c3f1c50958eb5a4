// The per-file logic of the workspace watcher on a hand-driven clock: baselines, added text and
// the debounce, plus the file-name rule and the token estimate.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "watcher/workspace_memory_watcher.h"

namespace mnera {
namespace {

struct Change {
  std::int64_t at_ms;
  std::string content;
  std::optional<std::string> published;
};

struct LogicCase {
  std::string name;
  std::vector<Change> changes;
};

TEST(WorkspaceMemoryWatcher, ChangesPublishTheAddedTextUnderTheDebounceRule) {
  const std::vector<LogicCase> cases = {
      {"first sight only records the content", {{0, "# Rules\nuse pnpm\n", std::nullopt}}},
      {"two lines appended after a quiet period",
       {{0, "# Rules\n", std::nullopt}, {600, "# Rules\nuse pnpm\nrun tests\n", "use pnpm\nrun tests"}}},
      {"a line edited in the middle is published alone",
       {{0, "a\nb\nc\n", std::nullopt}, {1000, "a\nB two\nc\n", "B two"}}},
      {"deleted lines publish nothing", {{0, "a\nb\nc\n", std::nullopt}, {1000, "a\nc\n", std::nullopt}}},
      {"an unchanged save publishes nothing", {{0, "a\n", std::nullopt}, {1000, "a\n", std::nullopt}}},
      {"added blank lines publish nothing", {{0, "a\n", std::nullopt}, {1000, "a\n\n   \n", std::nullopt}}},
      {"three quick appends: first at once, second held, third dropped",
       {{0, "x\n", std::nullopt},
        {1000, "x\n1\n", "1"},
        {1100, "x\n1\n2\n", std::nullopt},
        {1200, "x\n1\n2\n3\n", std::nullopt},
        {1800, "x\n1\n2\n3\n4\n", "2"},
        {2400, "x\n1\n2\n3\n4\n5\n", "5"}}},
      {"a held text waits even for a blank change outside the window",
       {{0, "x\n", std::nullopt},
        {1000, "x\n1\n", "1"},
        {1100, "x\n1\n2\n", std::nullopt},
        {2000, "x\n1\n2\n\n", "2"}}},
      {"the added text is stripped", {{0, "x\n", std::nullopt}, {1000, "x\n  indented  \n", "indented"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceMemoryWatcher watcher(500);
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      const auto& change = c.changes[i];
      EXPECT_EQ(watcher.handle_content_change("/w/CLAUDE.md", change.content, change.at_ms), change.published)
          << "change " << i;
    }
  }
}

TEST(WorkspaceMemoryWatcher, DeleteForgetsTimingButKeepsTheLastContent) {
  WorkspaceMemoryWatcher watcher(500);
  watcher.handle_content_change("/w/AGENTS.md", "a\n", 0);
  EXPECT_EQ(watcher.handle_content_change("/w/AGENTS.md", "a\nb\n", 1000), "b");
  watcher.handle_deleted("/w/AGENTS.md");
  // Written again within the window: compared with the last content and published at once.
  EXPECT_EQ(watcher.handle_content_change("/w/AGENTS.md", "a\nb\nc\n", 1100), "c");
  auto state = watcher.state_of("/w/AGENTS.md");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_content, "a\nb\nc\n");
  watcher.handle_deleted("/w/unknown/AGENTS.md");
  EXPECT_FALSE(watcher.state_of("/w/unknown/AGENTS.md"));
}

TEST(WorkspaceMemoryWatcher, OnlyExactInstructionFileNamesAreFollowed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/w/AIDER.md", true},  {"/w/AGENTS.md", true},      {"/w/CLAUDE.md", true},   {"/w/GEMINI.md", true},
      {"/w/MEMORY.md", true}, {"/w/OPENCLAW.md", true},    {"CLAUDE.md", true},      {"/w/claude.md", false},
      {"/w/notes.md", false}, {"/w/CLAUDE.md.bak", false}, {"/w/CLAUDE.md/", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(should_watch_path(path), expected) << path;
}

TEST(WorkspaceMemoryWatcher, TokenCountIsWordsTimesOnePointThreeRoundedUp) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"one two three four five six seven eight nine ten", 13},
      {"one", 2},
      {"one two three four", 6},
      {"  one\ttwo\n three  ", 4},
      {"   ", 1},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(estimate_watcher_token_count(text), expected) << text;
}

TEST(WorkspaceMemoryWatcher, AddedTextPrefersTheTailAndElseNewLines) {
  EXPECT_EQ(extract_new_content("", "a\nb"), "a\nb");
  EXPECT_EQ(extract_new_content("a\nb\n", "a\nb\nc\r\nd"), "c\nd");
  EXPECT_EQ(extract_new_content("a\nb\nc", "c\nx\na\ny"), "x\ny");
  EXPECT_EQ(extract_new_content("a\nb", "a"), "");
}

}  // namespace
}  // namespace mnera
