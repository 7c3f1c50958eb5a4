#include "common/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace mnera {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Python's str.isspace() set.
bool is_py_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Python's str.splitlines() boundaries (\r\n is handled by the caller).
bool is_py_line_break(char32_t c) {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Byte offset of code point `n` (or the end of the text).
std::size_t cp_offset(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += utf8_next(text, pos).len;
  return pos;
}

}  // namespace

Utf8Unit utf8_next(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) -> unsigned char { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char b = byte(pos + i);
    bool ok = pos + i < text.size() && (i == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF));
    if (!ok) return {0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

std::size_t cp_len(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += utf8_next(text, pos).len) ++count;
  return count;
}

std::string cp_prefix(std::string_view text, std::size_t n) { return std::string(text.substr(0, cp_offset(text, n))); }

std::string cp_substr(std::string_view text, std::size_t start, std::size_t n) {
  std::size_t begin = cp_offset(text, start);
  std::string_view rest = text.substr(begin);
  return std::string(rest.substr(0, cp_offset(rest, n)));
}

std::string utf8_byte_prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = utf8_next(text, pos).len;
    if (pos + len > max_bytes) break;
    pos += len;
  }
  return std::string(text.substr(0, pos));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Unit u = utf8_next(text, begin);
    if (!u.valid || !is_py_space(u.cp)) break;
    begin += u.len;
  }
  // The end of the last code point that is not white space.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    Utf8Unit u = utf8_next(text, pos);
    pos += u.len;
    if (!u.valid || !is_py_space(u.cp)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> splitlines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    Utf8Unit u = utf8_next(text, pos);
    if (u.valid && is_py_line_break(u.cp)) {
      lines.emplace_back(text.substr(start, pos - start));
      pos += u.len;
      if (u.cp == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
      start = pos;
    } else {
      pos += u.len;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    Utf8Unit u = utf8_next(text, pos);
    if (u.valid && is_py_space(u.cp)) {
      if (pos > start) words.emplace_back(text.substr(start, pos - start));
      start = pos + u.len;
    }
    pos += u.len;
  }
  if (start < text.size()) words.emplace_back(text.substr(start));
  return words;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Unit u = utf8_next(text, pos);
    if (u.valid) {
      out.append(text.substr(pos, u.len));
    } else {
      out.append(kReplacement);
    }
    pos += u.len;
  }
  return out;
}

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Unit u = utf8_next(text, pos);
    if (!u.valid) return false;
    pos += u.len;
  }
  return true;
}

std::int64_t token_estimate(std::string_view text) { return static_cast<std::int64_t>((cp_len(text) + 3) / 4); }

}  // namespace mnera
