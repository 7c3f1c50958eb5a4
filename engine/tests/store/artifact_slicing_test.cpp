// Slicing of artifact texts: line ranges, head and tail, search, and the line, byte and token caps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/context_artifacts.h"

namespace mnera {
namespace {

std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += (i > 1 ? "\n" : "") + std::to_string(i);
  return text;
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

enum class Selector { lines, head_tail, search };

struct SliceCase {
  std::string name;
  std::string text;
  Selector selector;
  std::int64_t a = 0;  // start_line or head_lines
  std::int64_t b = 0;  // end_line or tail_lines
  std::string query = {};
  SliceLimits limits = {};
  // Expected.
  std::string content;
  std::int64_t start_line;
  std::int64_t end_line;
  std::int64_t returned_line_count;
  std::int64_t token_count;
  bool truncated;
};

ArtifactSlice run_case(const SliceCase& c) {
  switch (c.selector) {
    case Selector::lines:
      return slice_artifact_lines(c.text, c.a, c.b, c.limits);
    case Selector::head_tail:
      return slice_artifact_head_tail(c.text, c.a, c.b, c.limits);
    case Selector::search:
      return slice_artifact_search(c.text, c.query, c.limits);
  }
  return {};
}

TEST(ArtifactSlicing, TableOfCases) {
  const std::string ascii_9000 = repeat("x", 9000);
  const std::string ascii_500 = repeat("y", 500);
  const std::vector<SliceCase> cases = {
      {"range inside", "l1\nl2\nl3\nl4", Selector::lines, 2, 3, {}, {}, "l2\nl3", 2, 3, 2, 2, false},
      {"range past the end", "l1\nl2\nl3\nl4", Selector::lines, 3, 5, {}, {}, "l3\nl4", 3, 4, 2, 2, false},
      {"range wholly after the end", "l1\nl2\nl3\nl4", Selector::lines, 7, 9, {}, {}, "", 7, 6, 0, 0, false},
      {"range of an empty body", "", Selector::lines, 1, 5, {}, {}, "", 1, 1, 0, 0, false},
      {"trailing newline is an empty last line", "a\nb\n", Selector::lines, 1, 3, {}, {}, "a\nb\n", 1, 3, 3, 1, false},
      {"range cut by max_lines",
       numbered_lines(10),
       Selector::lines,
       2,
       9,
       {},
       {3, 8000, 2000},
       "2\n3\n4",
       2,
       4,
       3,
       2,
       true},
      {"byte cap on ASCII",
       ascii_9000,
       Selector::lines,
       1,
       1,
       {},
       {200, 8000, 2000},
       repeat("x", 8000),
       1,
       1,
       1,
       2000,
       true},
      {"byte cut inside a character ends before it",
       repeat("\xC3\xA9", 10),
       Selector::lines,
       1,
       1,
       {},
       {200, 5, 2000},
       "\xC3\xA9\xC3\xA9",
       1,
       1,
       1,
       1,
       true},
      {"byte cut before the first character leaves nothing",
       "\xE2\x82\xAC",
       Selector::head_tail,
       1,
       1,
       {},
       {200, 2, 2000},
       "",
       0,
       1,
       0,
       0,
       true},
      {"token cap keeps max_tokens x 4 characters",
       ascii_500,
       Selector::lines,
       1,
       1,
       {},
       {200, 8000, 100},
       repeat("y", 400),
       1,
       1,
       1,
       100,
       true},
      {"head and tail of a long text",
       numbered_lines(10),
       Selector::head_tail,
       2,
       2,
       {},
       {},
       "1\n2\n9\n10",
       1,
       4,
       4,
       2,
       true},
      {"head and tail cover a short text",
       numbered_lines(4),
       Selector::head_tail,
       2,
       2,
       {},
       {},
       "1\n2\n3\n4",
       1,
       4,
       4,
       2,
       false},
      {"head and tail of an empty body", "", Selector::head_tail, 1, 1, {}, {}, "", 0, 1, 0, 0, false},
      {"head and tail cut by max_lines",
       numbered_lines(10),
       Selector::head_tail,
       3,
       3,
       {},
       {4, 8000, 2000},
       "1\n2\n3\n8",
       1,
       4,
       4,
       2,
       true},
      {"search ignores case",
       "an error here\nall fine\nError: disk\nERRORS everywhere",
       Selector::search,
       0,
       0,
       "ERROR",
       {},
       "an error here\nError: disk\nERRORS everywhere",
       1,
       3,
       3,
       11,
       false},
      {"search lower-cases beyond ASCII",
       "kein \xC3\xA4rger\nARGER\n\xC3\x84RGER GROSS",
       Selector::search,
       0,
       0,
       "\xC3\x84rger",
       {},
       "kein \xC3\xA4rger\n\xC3\x84RGER GROSS",
       1,
       2,
       2,
       6,
       false},
      // Full case mapping: "İ" lower-cases to "i" and a combining dot, so a plain "i" is no match;
      // a capital sigma at the end of a word becomes the final sigma.
      {"search lower-cases with full case mapping",
       "istanbul\n\xC4\xB0STANBUL",
       Selector::search,
       0,
       0,
       "\xC4\xB0stanbul",
       {},
       "\xC4\xB0STANBUL",
       1,
       1,
       1,
       2,
       false},
      {"search lower-cases a final sigma in context",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83\n\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       Selector::search,
       0,
       0,
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       {},
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       1,
       1,
       1,
       1,
       false},
      {"search without a match", "alpha\nbeta", Selector::search, 0, 0, "gamma", {}, "", 0, 0, 0, 0, false},
      {"search with more matches than max_lines",
       "hit 1\nmiss\nhit 2\nhit 3",
       Selector::search,
       0,
       0,
       "hit",
       {2, 8000, 2000},
       "hit 1\nhit 2",
       1,
       2,
       2,
       3,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArtifactSlice s = run_case(c);
    EXPECT_EQ(s.content, c.content);
    EXPECT_EQ(s.start_line, c.start_line);
    EXPECT_EQ(s.end_line, c.end_line);
    EXPECT_EQ(s.returned_line_count, c.returned_line_count);
    EXPECT_EQ(s.byte_count, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(s.token_count, c.token_count);
    EXPECT_EQ(s.truncated, c.truncated);
  }
}

TEST(ArtifactSlicing, QuotaErrorDetail) {
  ArtifactQuotaExceededError error("project", 2, 2);
  EXPECT_STREQ(error.what(), "project artifact quota exceeded");
  EXPECT_EQ(error.as_detail().dump(),
            R"({"code":"artifact_project_quota_exceeded","scope":"project","limit":2,"current_count":2})");
}

}  // namespace
}  // namespace mnera
