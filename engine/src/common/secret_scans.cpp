#include "common/secret_scans.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/regex.h"
#include "common/text.h"

namespace mnera {
namespace {

constexpr std::size_t NONE = std::string_view::npos;

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr std::string_view PEM_END = "-----END ";
constexpr std::string_view PEM_PRIVATE_KEY = "PRIVATE KEY-----";

bool pem_word_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The end of a label that starts at `pos`: words of capitals and digits, each followed by one
// blank, then "PRIVATE KEY-----"; NONE when the text there is no such label. Costs the length of
// the label's run of capitals, digits and blanks.
std::size_t private_key_label_end(std::string_view text, std::size_t pos) {
  for (;;) {
    if (text.substr(pos, PEM_PRIVATE_KEY.size()) == PEM_PRIVATE_KEY) return pos + PEM_PRIVATE_KEY.size();
    std::size_t word_end = pos;
    while (word_end < text.size() && pem_word_char(text[word_end])) ++word_end;
    if (word_end == pos || word_end == text.size() || text[word_end] != ' ') return NONE;
    pos = word_end + 1;
  }
}

// The words that may follow "secret" in a credential name.
constexpr std::array<std::string_view, 6> SECRET_NAME_TAILS = {"key", "access", "token", "value", "string", "base"};

bool secret_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const std::size_t at = lower.rfind("secret");
  if (at == std::string::npos) return false;
  std::string_view tail = std::string_view(lower).substr(at + std::string_view("secret").size());
  while (!tail.empty()) {
    if (tail.front() == '_' || tail.front() == '-') {
      tail.remove_prefix(1);
      continue;
    }
    auto word = std::find_if(SECRET_NAME_TAILS.begin(), SECRET_NAME_TAILS.end(),
                             [&](std::string_view w) { return tail.starts_with(w); });
    if (word == SECRET_NAME_TAILS.end()) return false;
    tail.remove_prefix(word->size());
  }
  return true;
}

// The names that the unquoted api-key, token and password patterns take, as they end a quoted name.
constexpr std::array<std::string_view, 5> QUOTED_NAME_ENDS = {"apikey", "api_key", "api-key", "token", "password"};

bool quoted_credential_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::any_of(QUOTED_NAME_ENDS.begin(), QUOTED_NAME_ENDS.end(), [&](std::string_view end) {
    if (!lower.ends_with(end)) return false;
    const std::size_t start = lower.size() - end.size();
    return start == 0 || lower[start - 1] == '-';
  });
}

// A name (group 2 when quoted, its quote group 1; group 3 when not), the separator and the blanks
// around it. The name is taken whole and never given back; a name cannot start inside another.
const Regex& assigned_name() {
  static const Regex regex(
      R"((?<![\w-])(?:(["'])([\w-]++)\1|([\w-]++))\h*+(?::=|=>|[:=](?![=:~]))\h*+)");
  return regex;
}

// The patterns below begin with \G: they match only where the search starts (and so keep to
// the compiled code; an anchored match asked for at match time would not).

// A value without quotes: up to the next quote or white space.
const Regex& bare_value() {
  static const Regex regex(R"(\G[^'"\s]++)");
  return regex;
}

// A number or a literal of truth or absence, as a whole value.
const Regex& plain_literal() {
  static const Regex regex(
      R"(\G(?:[+-]?(?:[0-9]++(?:\.[0-9]*+)?|\.[0-9]++)(?:[eE][+-]?[0-9]++)?|(?i:true|false|null|none|nil))[,;)\]}]*+)");
  return regex;
}

std::optional<TextSpan> bare_value_at(std::string_view text, std::size_t pos) {
  auto run = bare_value().find(text, pos);
  if (!run) return std::nullopt;
  return TextSpan{run->start(), run->end()};
}

// What lies between the quote at `open` and its closing quote on the same line.
std::optional<TextSpan> quoted_value_at(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) {
      if (i == open + 1) return std::nullopt;
      return TextSpan{open + 1, i};
    }
    if (c == '\n' || c == '\r') break;
    if (c == '\\') ++i;
  }
  return bare_value_at(text, open + 1);
}

// The credential value that starts at `pos`, if any.
std::optional<TextSpan> credential_value_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == '"' || text[pos] == '\'') return quoted_value_at(text, pos);
  auto value = bare_value_at(text, pos);
  if (!value) return std::nullopt;
  auto literal = plain_literal().find(text.substr(0, value->end), value->start);
  if (literal && literal->end() == value->end) return std::nullopt;
  return value;
}

}  // namespace

std::vector<TextSpan> private_key_blocks(std::string_view text) {
  std::vector<TextSpan> blocks;
  std::size_t from = 0;
  for (std::size_t begin; (begin = text.find(PEM_BEGIN, from)) != NONE;) {
    const std::size_t body = private_key_label_end(text, begin + PEM_BEGIN.size());
    if (body == NONE) {
      from = begin + 1;
      continue;
    }
    std::size_t end = text.size();
    for (std::size_t at = text.find(PEM_END, body); at != NONE; at = text.find(PEM_END, at + 1)) {
      const std::size_t after = private_key_label_end(text, at + PEM_END.size());
      if (after != NONE) {
        end = after;
        break;
      }
    }
    blocks.push_back({begin, end});
    from = end;
  }
  return blocks;
}

std::vector<TextSpan> credential_values(std::string_view text) {
  std::vector<TextSpan> values;
  std::size_t from = 0;
  while (auto assignment = assigned_name().find(text, from)) {
    from = assignment->start() + 1;
    const bool quoted = assignment->has_group(1);
    const std::string_view name = assignment->group(text, quoted ? 2 : 3);
    if (!secret_name(name) && !(quoted && quoted_credential_name(name))) continue;
    auto value = credential_value_at(text, assignment->end());
    if (!value) continue;
    values.push_back(*value);
    from = value->end;
  }
  return values;
}

}  // namespace mnera
