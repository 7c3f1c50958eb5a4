#include "model/embedding_text.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace mnera {
namespace {

constexpr int MAX_DEPTH = 64;
// Longer integers are read as 64-bit integers by JSON readers, not as doubles: leave them to one.
constexpr std::ptrdiff_t MAX_INTEGER_CHARS = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::vector<float>> top_object() {
    if (!object(0, true)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return std::move(found_);
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    skip_space();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool string(std::string_view* text) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    if (text) *text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  bool number(float* out) {
    skip_space();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (integral) {
      // As a JSON reader does: an integer (so "-0" is 0), then the float nearest to it.
      if (p_ - start > MAX_INTEGER_CHARS) return false;
      std::int64_t value = 0;
      auto [at, error] = std::from_chars(start, p_, value);
      if (error != std::errc() || at != p_) return false;
      if (out) *out = static_cast<float>(value);
      return true;
    }
    double value = 0.0;
    auto [at, error] = std::from_chars(start, p_, value);
    if (error != std::errc() || at != p_) return false;
    if (out) *out = static_cast<float>(value);
    return true;
  }
  bool literal(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool value(int depth) {
    skip_space();
    if (p_ == end_ || depth > MAX_DEPTH) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1, false);
      case '[':
        return list(depth + 1, nullptr);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(nullptr);
    }
  }
  // A list; with `numbers`, every element must be a number and lands there.
  bool list(int depth, std::vector<float>* numbers) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (numbers) {
        float x = 0.0f;
        if (!number(&x)) return false;
        numbers->push_back(x);
      } else if (!value(depth)) {
        return false;
      }
    } while (take(','));
    return take(']');
  }
  // The value of a top-level "embeddings" member: a list whose first element is a list of numbers.
  bool embeddings(int depth) {
    if (!take('[')) return false;
    std::vector<float> first;
    first.reserve(768);
    if (!list(depth + 1, &first)) return false;
    while (take(',')) {
      if (!value(depth)) return false;
    }
    if (!take(']')) return false;
    found_ = std::move(first);
    return true;
  }
  bool object(int depth, bool top) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!string(&key) || !take(':')) return false;
      if (top && key == "embeddings") {
        if (!embeddings(depth + 1)) return false;
      } else if (!value(depth)) {
        return false;
      }
    } while (take(','));
    return take('}');
  }

  const char* p_;
  const char* const end_;
  std::optional<std::vector<float>> found_;
};

}  // namespace

std::optional<std::vector<float>> quick_first_embedding(std::string_view body) { return Scanner(body).top_object(); }

}  // namespace mnera
