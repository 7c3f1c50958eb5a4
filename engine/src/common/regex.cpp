#include "common/regex.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace mnera {
namespace {

constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;
// Backtracking steps one match may take: PCRE2's default, or so many per subject byte when that
// is more, so that a pattern whose cost grows linearly with the subject never runs out of steps
// while one that backtracks without bound still meets the bound.
constexpr std::uint64_t kMatchLimitFloor = 10'000'000;
constexpr std::uint64_t kMatchStepsPerByte = 16;

std::uint32_t match_limit(std::size_t subject_size) {
  std::uint64_t limit = std::max<std::uint64_t>(kMatchLimitFloor, kMatchStepsPerByte * subject_size);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX));
}

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Match data and a JIT stack per thread: a Regex is shared, its scratch space is not.
class ThreadScratch {
 public:
  ThreadScratch()
      : context_(pcre2_match_context_create(nullptr)),
        jit_stack_(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    if (context_ == nullptr) throw std::bad_alloc();
    if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
  }
  ~ThreadScratch() {
    pcre2_jit_stack_free(jit_stack_);
    pcre2_match_context_free(context_);
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  pcre2_match_context* context() const { return context_; }

 private:
  pcre2_match_context* context_;
  pcre2_jit_stack* jit_stack_;
};

ThreadScratch& scratch() {
  thread_local ThreadScratch instance;
  return instance;
}

thread_local std::size_t steps_taken = 0;

int count_step(pcre2_callout_block*, void*) {
  ++steps_taken;
  return 0;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Offset of the character after the one at `offset` (invalid bytes count as one character).
std::size_t next_char(std::string_view subject, std::size_t offset) {
  ++offset;
  while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) {
    ++offset;
  }
  return offset;
}

}  // namespace

std::string_view RegexMatch::group(std::string_view subject, std::size_t i) const {
  if (!has_group(i)) return {};
  return subject.substr(groups[i].first, groups[i].second - groups[i].first);
}

Regex::Regex(std::string_view pattern, bool caseless, bool count_steps) : count_steps_(count_steps) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  std::uint32_t options = kCompileOptions | (caseless ? PCRE2_CASELESS : 0u) | (count_steps ? PCRE2_AUTO_CALLOUT : 0u);
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &error_offset,
                        nullptr);
  if (code_ == nullptr) {
    throw RegexError("invalid regular expression at offset " + std::to_string(error_offset) + ": " + error_text(error));
  }
  // Without JIT support the interpreter serves; the result is the same.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &captures);
  group_count_ = captures;
}

Regex::~Regex() { pcre2_code_free(code_); }

Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), group_count_(other.group_count_), count_steps_(other.count_steps_) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(code_);
    code_ = std::exchange(other.code_, nullptr);
    group_count_ = other.group_count_;
    count_steps_ = other.count_steps_;
  }
  return *this;
}

std::size_t Regex::step_count() { return steps_taken; }

void Regex::reset_step_count() { steps_taken = 0; }

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t offset, unsigned options,
                                          pcre2_match_data* data) const {
  pcre2_match_context* context = scratch().context();
  pcre2_set_match_limit(context, match_limit(subject.size()));
  pcre2_set_callout(context, count_steps_ ? count_step : nullptr, nullptr);
  int rc =
      pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, options, data, context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw RegexError("regular expression match failed: " + error_text(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  RegexMatch match;
  match.groups.resize(group_count_ + 1, {RegexMatch::npos, RegexMatch::npos});
  // rc counts the pairs up to the highest group that was set; later ones stay unset.
  for (std::size_t i = 0; i < static_cast<std::size_t>(rc) && i <= group_count_; ++i) {
    if (ovector[2 * i] != PCRE2_UNSET) match.groups[i] = {ovector[2 * i], ovector[2 * i + 1]};
  }
  return match;
}

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code_, nullptr));
  if (!data) throw std::bad_alloc();
  return match_at(subject, from, 0, data.get());
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code_, nullptr));
  if (!data) throw std::bad_alloc();
  std::vector<RegexMatch> matches;
  std::size_t offset = 0;
  bool after_empty = false;
  while (offset <= subject.size()) {
    std::optional<RegexMatch> match;
    if (after_empty) {
      // After an empty match, first look for a non-empty one at the same place.
      match = match_at(subject, offset, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, data.get());
      if (!match) {
        if (offset >= subject.size()) break;
        offset = next_char(subject, offset);
        after_empty = false;
        continue;
      }
    } else {
      match = match_at(subject, offset, 0, data.get());
      if (!match) break;
    }
    offset = match->end();
    after_empty = match->start() == match->end();
    matches.push_back(std::move(*match));
  }
  return matches;
}

void Regex::expand(std::string& out, std::string_view subject, const RegexMatch& match, std::string_view replacement) {
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out.push_back(c);
      continue;
    }
    if (replacement[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    std::size_t pos = i + 1;
    bool braced = replacement[pos] == '{';
    if (braced) ++pos;
    std::size_t digits_start = pos;
    std::size_t group = 0;
    while (pos < replacement.size() && replacement[pos] >= '0' && replacement[pos] <= '9') {
      group = group * 10 + static_cast<std::size_t>(replacement[pos] - '0');
      ++pos;
    }
    bool valid = pos > digits_start && (!braced || (pos < replacement.size() && replacement[pos] == '}'));
    if (!valid) {
      out.push_back(c);
      continue;
    }
    if (braced) ++pos;
    out.append(match.group(subject, group));
    i = pos - 1;
  }
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement, std::size_t* count) const {
  std::string text(subject);
  const std::size_t replaced = replace_all_in(text, replacement);
  if (count != nullptr) *count = replaced;
  return text;
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t offset) const {
  if (offset > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code_, nullptr));
  if (!data) throw std::bad_alloc();
  return match_at(subject, offset, PCRE2_ANCHORED, data.get());
}

std::size_t Regex::replace_all_in(std::string& text, std::string_view replacement) const {
  return replace_in(text, find_all(text), replacement);
}

std::size_t Regex::replace_in(std::string& text, const std::vector<RegexMatch>& matches,
                              std::string_view replacement) const {
  if (matches.empty()) return 0;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const RegexMatch& match : matches) {
    out.append(text, copied, match.start() - copied);
    expand(out, text, match, replacement);
    copied = match.end();
  }
  out.append(text, copied);
  text = std::move(out);
  return matches.size();
}

}  // namespace mnera
