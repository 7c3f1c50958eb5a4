// Unicode regular expressions on PCRE2: UTF-8 patterns and subjects, Unicode classes (\w, \s,
// \d follow Unicode properties), JIT when available; invalid UTF-8 in a subject never fails a
// match (such bytes simply match no character class).
#pragma once
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace mnera {

// A pattern that does not compile, or a match that PCRE2 gave up on (resource limits: a match may
// take ten million backtracking steps or 16 per subject byte, whichever is more, so a pattern
// whose cost is linear in its subject never meets the bound).
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One match: byte offsets into the subject of the whole match and of each capturing group.
struct RegexMatch {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // groups[0] is the whole match; an unset group holds {npos, npos}.
  std::vector<std::pair<std::size_t, std::size_t>> groups;

  std::size_t start() const { return groups[0].first; }
  std::size_t end() const { return groups[0].second; }
  // True when group `i` exists and took part in the match.
  bool has_group(std::size_t i) const { return i < groups.size() && groups[i].first != npos; }
  // The text of group `i` in `subject` (empty when the group is unset).
  std::string_view group(std::string_view subject, std::size_t i = 0) const;
};

// A compiled pattern. Immutable after construction: one Regex may be used from several threads.
class Regex {
 public:
  // Compiles `pattern` (UTF-8); `caseless` makes the whole pattern case-insensitive (Unicode
  // case folding). Throws RegexError with PCRE2's message and offset on a bad pattern.
  // `count_steps` makes every match add the number of pattern items it tried (at every start
  // position, backtracking included) to the calling thread's step_count(): a measure of the work
  // a pattern does on a subject, for tests and fuzzing; such a pattern matches more slowly.
  explicit Regex(std::string_view pattern, bool caseless = false, bool count_steps = false);
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Number of capturing groups of the pattern.
  std::size_t group_count() const { return group_count_; }

  // True when the pattern matches anywhere in `subject`.
  bool search(std::string_view subject) const;

  // The first match that starts at byte `from` or later (text before `from` is still seen by
  // lookbehinds); nullopt when there is none.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t from = 0) const;

  // Every match, left to right, without overlaps. An empty match is allowed right after a
  // non-empty one; after an empty match the scan moves on by one character.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // Replaces every match of find_all by `replacement`, in which "$n" and "${n}" stand for group
  // n (empty when unset) and "$$" for a dollar sign; any other "$" is taken literally.
  // Stores the number of matches replaced in `*count` when given.
  std::string replace_all(std::string_view subject, std::string_view replacement, std::size_t* count = nullptr) const;

  // The same in place: `text` is rewritten only when there is a match (a pattern that finds
  // nothing costs no copy). Answers the number of matches replaced.
  std::size_t replace_all_in(std::string& text, std::string_view replacement) const;

  // A match that starts exactly at byte `offset` (lookbehinds still see the text before it).
  std::optional<RegexMatch> match_at(std::string_view subject, std::size_t offset) const;

  // Replaces `matches` (matches of this pattern in `text`, in order, without overlaps) as
  // replace_all_in does; answers their number.
  std::size_t replace_in(std::string& text, const std::vector<RegexMatch>& matches, std::string_view replacement) const;

  // Pattern items tried by this thread's matches of patterns compiled with `count_steps`, since
  // the thread started or the last reset.
  static std::size_t step_count();
  static void reset_step_count();

 private:
  // Runs one match at `offset` with PCRE2 match `options` into `data`; nullopt on no match.
  std::optional<RegexMatch> match_at(std::string_view subject, std::size_t offset, unsigned options,
                                     pcre2_real_match_data_8* data) const;
  // Appends `replacement` for `match` of `subject` to `out`.
  static void expand(std::string& out, std::string_view subject, const RegexMatch& match, std::string_view replacement);

  pcre2_real_code_8* code_ = nullptr;
  std::size_t group_count_ = 0;
  bool count_steps_ = false;
};

}  // namespace mnera
