// Unicode text helpers over UTF-8 strings: code-point cuts, case, white space, lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mnera {

// One step of UTF-8 decoding: a code point and its byte length, or, for an invalid sequence, the
// length of its maximal invalid part (at least 1 byte; each such part stands for one U+FFFD).
struct Utf8Unit {
  char32_t cp;
  std::size_t len;
  bool valid;
};
// Decodes the unit that starts at byte `pos` (pos < text.size()).
Utf8Unit utf8_next(std::string_view text, std::size_t pos);

// Number of code points (an invalid byte counts as one).
std::size_t cp_len(std::string_view text);
// The first n code points.
std::string cp_prefix(std::string_view text, std::size_t n);
// n code points starting at code point `start` (clamped to the text).
std::string cp_substr(std::string_view text, std::size_t start, std::size_t n);
// The longest prefix of at most max_bytes bytes that does not split a UTF-8 sequence.
std::string utf8_byte_prefix(std::string_view text, std::size_t max_bytes);

// ASCII lower-casing, for protocol tokens (header names, methods, hosts); other bytes are kept.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Drops ASCII white space (space, \t, \n, \r, \f, \v) at both ends.
inline std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view spaces = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(spaces);
  return s.substr(first, last - first + 1);
}
// Drops spaces and tabs at both ends (the optional white space around HTTP header values).
inline std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Full Unicode lower-casing (like Python's str.lower(), e.g. "İ" -> "i̇").
std::string to_lower(std::string_view text);
// Removes Unicode white space at both ends (like Python's str.strip()).
std::string strip(std::string_view text);
// Splits at line boundaries, dropping them (like Python's str.splitlines()): \n, \r, \r\n, \v, \f,
// \x1c, \x1d, \x1e, \x85, U+2028, U+2029.
std::vector<std::string> splitlines(std::string_view text);
// The runs of text between Unicode white space (like Python's str.split() without arguments).
std::vector<std::string> split_whitespace(std::string_view text);

// Every CR LF pair, then every remaining CR, becomes LF.
std::string normalize_line_ends(std::string_view text);

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string repair_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Rough token count: ceil(code points / 4), 0 for an empty text.
std::int64_t token_estimate(std::string_view text);

}  // namespace mnera
