#include "common/secret_scans.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/regex.h"
#include "common/secrets.h"
#include "common/text.h"

// Everything here lives in a namespace of its own: the helpers' short names would meet other files'
// helpers in a unity build.
namespace mnera::secret_scanning {
namespace {

constexpr std::size_t NONE = std::string_view::npos;

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr std::string_view PEM_END = "-----END ";
constexpr std::string_view PEM_PRIVATE_KEY = "PRIVATE KEY-----";
constexpr std::string_view PGP_PRIVATE_KEY = "PRIVATE KEY BLOCK-----";

bool pem_word_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_word(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool line_end(char c) { return c == '\n' || c == '\r'; }
bool quote(char c) { return c == '"' || c == '\''; }

// The end of a label that starts at `pos`: words of capitals and digits, each followed by one
// blank, then `tail`; NONE when the text there is no such label. Costs the length of the label's
// run of capitals, digits and blanks.
std::size_t key_label_end(std::string_view text, std::size_t pos, std::string_view tail) {
  for (;;) {
    if (text.substr(pos, tail.size()) == tail) return pos + tail.size();
    std::size_t word_end = pos;
    while (word_end < text.size() && pem_word_char(text[word_end])) ++word_end;
    if (word_end == pos || word_end == text.size() || text[word_end] != ' ') return NONE;
    pos = word_end + 1;
  }
}

// Armored key blocks whose labels end in `tail`, through their END line (or the end of the text).
std::vector<TextSpan> key_blocks(std::string_view text, std::string_view tail) {
  std::vector<TextSpan> blocks;
  std::size_t from = 0;
  for (std::size_t begin; (begin = text.find(PEM_BEGIN, from)) != NONE;) {
    const std::size_t body = key_label_end(text, begin + PEM_BEGIN.size(), tail);
    if (body == NONE) {
      from = begin + 1;
      continue;
    }
    std::size_t end = text.size();
    for (std::size_t at = text.find(PEM_END, body); at != NONE; at = text.find(PEM_END, at + 1)) {
      const std::size_t after = key_label_end(text, at + PEM_END.size(), tail);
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

// ---- Credential names -------------------------------------------------------------------------

// The words of a name, lower-cased: split at "_", "-", "." and where a lower-case letter or a
// digit is followed by a capital ("clientSecret", "secretAccessKey"; "PGPASSWORD" is one word).
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!ascii_alpha(c) && !ascii_digit(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (ascii_upper(c) && i > 0 && !word.empty() && !ascii_upper(name[i - 1])) {
      words.push_back(std::move(word));
      word.clear();
    }
    word.push_back(ascii_lower(c));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The words before "key" that make it a credential: an API key, a secret key, a private key...
constexpr std::array<std::string_view, 19> KEY_QUALIFIERS = {
    "api",     "secret", "private", "access", "account", "auth",   "client",  "encryption",   "signing", "master",
    "session", "hmac",   "jwt",     "app",    "storage", "shared", "service", "subscription", "webhook"};

// First words of flags and switches about credentials (is_secret, use_password, has_token).
constexpr std::array<std::string_view, 14> FLAG_WORDS = {"is",      "has",     "use",      "uses", "enable",
                                                         "enabled", "require", "requires", "show", "skip",
                                                         "no",      "should",  "allow",    "can"};

bool ends_with(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.ends_with(end); }

bool credential_name(std::string_view name) {
  const std::vector<std::string> words = name_words(name);
  if (words.empty()) return false;
  if (words.size() > 1 && std::find(FLAG_WORDS.begin(), FLAG_WORDS.end(), words.front()) != FLAG_WORDS.end()) {
    return false;
  }
  const std::string& last = words.back();
  const std::string_view before = words.size() > 1 ? std::string_view(words[words.size() - 2]) : std::string_view();
  if (ends_with(last, "password") || ends_with(last, "passwd") || last == "pass" || last == "passphrase") return true;
  if (ends_with(last, "secret") || ends_with(last, "token") || ends_with(last, "apikey")) return true;
  if (last == "key") {
    return std::find(KEY_QUALIFIERS.begin(), KEY_QUALIFIERS.end(), before) != KEY_QUALIFIERS.end();
  }
  if (last == "base") return before == "key" && words.size() > 2 && words[words.size() - 3] == "secret";
  if (last == "value" || last == "string") return before == "secret";
  return false;
}

// A name written in camel case ("clientSecret"): a name of code, whose bare values are names too.
bool camel_case(std::string_view name) {
  if (name.empty() || !(name.front() >= 'a' && name.front() <= 'z')) return false;
  return std::any_of(name.begin(), name.end(), ascii_upper);
}

// The same name up to case, "_" and "-" ("secret_key" and "SECRET_KEY", "secretKey").
bool same_name(std::string_view a, std::string_view b) {
  if (b.size() > 2 * a.size() + 8 || a.size() > 2 * b.size() + 8) return false;
  auto fold = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != '_' && c != '-') out.push_back(ascii_lower(c));
    }
    return out;
  };
  return fold(a) == fold(b);
}

// ---- Credential values ------------------------------------------------------------------------

// A name (group 2 when quoted, its quote group 1; group 3 when not), the separator and the blanks
// around it. The name is taken whole and never given back; a bare name cannot start inside another
// (a quoted one may follow anything, so that a redacted value before it changes nothing).
const Regex& assigned_name() {
  static const Regex regex(R"((?:(["'])([\w.-]++)\1|(?<![\w-])([\w-]++))\h*+(?::=|=>|\?[:=]|[:=](?![=:~]))\h*+)");
  return regex;
}

// Values that stand for another value: "$NAME", "${...}", "$(...)", "${{ ... }}", "{{ ... }}".
bool reference(std::string_view value) {
  if (value.starts_with("{{") && value.ends_with("}}")) return true;
  // Placeholders of format strings: "%s", "%v", "{}", "{0}", "{password}".
  if (value.size() <= 3 && value.front() == '%') return true;
  if (value.front() == '{' && value.back() == '}' && value.size() <= 40 &&
      std::all_of(value.begin() + 1, value.end() - 1, ascii_word)) {
    return true;
  }
  if (!value.starts_with('$') || value.size() < 2) return false;
  if (value[1] == '{') return value.ends_with('}');
  if (value[1] == '(') return value.ends_with(')');
  return std::all_of(value.begin() + 1, value.end(), ascii_word);
}

bool number(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  const std::size_t digits_start = i;
  while (i < v.size() && ascii_digit(v[i])) ++i;
  bool digits = i > digits_start;
  if (i < v.size() && v[i] == '.') {
    ++i;
    const std::size_t fraction_start = i;
    while (i < v.size() && ascii_digit(v[i])) ++i;
    digits = digits || i > fraction_start;
  }
  if (!digits) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < v.size() && ascii_digit(v[i])) ++i;
    if (i == exponent_start) return false;
  }
  return i == v.size();
}

constexpr std::array<std::string_view, 8> NO_VALUE_WORDS = {"true", "false",     "null",    "none",
                                                            "nil",  "undefined", "default", "nullptr"};

// Type names that follow a name in annotations and declarations (client_secret: str).
constexpr std::array<std::string_view, 17> TYPE_NAMES = {
    "str",  "string", "bytes",  "bytearray", "int",         "char",    "text", "any",       "object",
    "bool", "number", "buffer", "secretstr", "secretbytes", "unknown", "void", "uint8array"};

bool word_in(std::string_view word, const auto& list) {
  if (word.size() > 16) return false;
  const std::string lower = ascii_lower(word);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// A name of code: a letter or "_", then letters, digits and "_".
bool identifier(std::string_view v) {
  return !v.empty() && (ascii_alpha(v.front()) || v.front() == '_') && std::all_of(v.begin(), v.end(), ascii_word);
}

// The length of a path of names at the start of `v` ("os.environ", "std::env::var", "this.x",
// "a?.b", "$scope.x"), or 0.
std::size_t name_path(std::string_view v, std::size_t* segments) {
  std::size_t i = 0;
  *segments = 0;
  for (;;) {
    const std::size_t start = i;
    if (i < v.size() && (ascii_alpha(v[i]) || v[i] == '_' || v[i] == '$')) {
      ++i;
      while (i < v.size() && (ascii_word(v[i]) || v[i] == '$')) ++i;
    }
    if (i == start) return *segments == 0 ? 0 : start;
    ++*segments;
    std::size_t sep = 0;
    for (std::string_view s :
         {std::string_view("::"), std::string_view("->"), std::string_view("?."), std::string_view(".")}) {
      if (v.substr(i).starts_with(s)) {
        sep = s.size();
        break;
      }
    }
    if (sep == 0 || i + sep >= v.size() || !(ascii_alpha(v[i + sep]) || v[i + sep] == '_' || v[i + sep] == '$')) {
      return i;
    }
    i += sep;
  }
}

// A call, subscript, macro, generic type or struct literal: a path of names followed by "(", "[",
// "<", "{" or "!" ("getenv(", "os.environ[", "env!(", "Option<String>").
bool applied_path(std::string_view v, std::string_view openers) {
  std::size_t segments = 0;
  const std::size_t end = name_path(v, &segments);
  return end > 0 && end < v.size() && openers.find(v[end]) != std::string_view::npos;
}

// A path of two or more names with nothing after it ("settings.SECRET_KEY", "cfg.token").
bool dotted_path(std::string_view v) {
  std::size_t segments = 0;
  return name_path(v, &segments) == v.size() && segments >= 2;
}

// How the assignment is written: an env-file or shell assignment (NAME=value opening the line or
// a word of it, no blanks around "="), or anything else (code, YAML, JSON, ini).
struct Assignment {
  std::string_view name;
  bool shell = false;
  bool camel = false;
  // ":" (a YAML mapping, a JSON member, an object property) or "?=" (make): a bare word after it
  // is a string; after "=" in code, ":=" or "=>" it is a name.
  bool words_are_strings = false;
};

// White space as Unicode counts it (the values of assignments end there).
bool is_ascii_or_unicode_space(std::string_view text, std::size_t pos) {
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
  const Utf8Unit unit = utf8_next(text, pos);
  if (!unit.valid) return false;
  const char32_t cp = unit.cp;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// What lies between the quote at `open` and its closing quote on the same line; nullopt when the
// quotes are empty. Without a closing quote, the run up to the next quote or white space.
std::optional<TextSpan> quoted_value_at(std::string_view text, std::size_t open) {
  const char q = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == q) {
      if (i == open + 1) return std::nullopt;
      return TextSpan{open + 1, i};
    }
    if (line_end(c)) break;
    if (c == '\\') ++i;
  }
  std::size_t end = open + 1;
  while (end < text.size() && !quote(text[end]) && !is_ascii_or_unicode_space(text, end)) ++end;
  if (end == open + 1) return std::nullopt;
  return TextSpan{open + 1, end};
}

bool redacted_already(std::string_view v) { return v.starts_with(REDACTION_MARKER); }

// The literal value that starts at `pos`, if any.
// `run_end` carries the end of the last bare run found: a later value that starts inside that run
// ends where it ends, so that the runs of many assignments on one long line cost one pass.
std::optional<TextSpan> credential_value_at(std::string_view text, std::size_t pos, const Assignment& a,
                                            std::size_t& last_run_end) {
  if (pos >= text.size() || line_end(text[pos])) return std::nullopt;
  if (quote(text[pos])) {
    auto span = quoted_value_at(text, pos);
    if (!span) return std::nullopt;
    const std::string_view value = text.substr(span->start, span->end - span->start);
    if (reference(value) || redacted_already(value)) return std::nullopt;
    return span;
  }
  if (redacted_already(text.substr(pos, REDACTION_MARKER.size()))) return std::nullopt;
  std::size_t run_end = pos < last_run_end ? last_run_end : pos;
  while (run_end < text.size() && !quote(text[run_end]) && !is_ascii_or_unicode_space(text, run_end)) ++run_end;
  last_run_end = run_end;
  if (run_end == pos) return std::nullopt;
  std::size_t end = run_end;
  while (end > pos && std::string_view(",;)]}").find(text[end - 1]) != std::string_view::npos) --end;
  const std::string_view run = text.substr(pos, run_end - pos);
  const std::string_view value = text.substr(pos, end - pos);
  if (value.empty() || redacted_already(value)) return std::nullopt;
  const TextSpan span{pos, end};
  if (number(value)) return span;
  if (word_in(value, NO_VALUE_WORDS) || reference(value)) return std::nullopt;
  const char first = value.front();
  // An empty value followed by the next item ("AccountKey=;Endpoint=..."), or an expansion.
  if (std::string_view(",;)]}$`").find(first) != std::string_view::npos) return std::nullopt;
  const bool trailing_punctuation = end < run_end;
  if (a.shell) {
    if (first == '(' || applied_path(run, "([") || dotted_path(value) || same_name(value, a.name)) return std::nullopt;
    if (identifier(value) && trailing_punctuation && (text[end] == ',' || text[end] == ')')) return std::nullopt;
    return span;
  }
  // YAML tags, anchors, aliases and block scalars, code's references, pointers, lists and blocks,
  // comments.
  if (std::string_view("&*!@<{[(|>%?#/").find(first) != std::string_view::npos) return std::nullopt;
  if (applied_path(run, "([<{!") || dotted_path(value) || word_in(value, TYPE_NAMES)) return std::nullopt;
  if (value.find('(') != std::string_view::npos) return std::nullopt;
  if (!identifier(value)) return span;
  if (same_name(value, a.name)) return std::nullopt;
  // Names of code seldom hold digits; generated secrets nearly always do.
  if (std::any_of(value.begin(), value.end(), ascii_digit)) return span;
  if (!a.words_are_strings || a.camel || trailing_punctuation) return std::nullopt;
  // A name followed by more code on its line is part of an expression ("await vault.read(path)",
  // "str = None"); a comment after it does not count.
  std::size_t next = run_end;
  while (next < text.size() && blank(text[next])) ++next;
  if (next < text.size() && !line_end(text[next]) && text[next] != '#' && text.substr(next, 2) != "//") {
    return std::nullopt;
  }
  return span;
}

// Whether the assignment whose name starts at `start` is written as in an env file or a shell:
// the name opens its line or follows a blank, and "=" follows it directly.
bool shell_assignment(std::string_view text, std::size_t start, std::size_t name_end, std::size_t value_start) {
  // A key of dotted parts counts from its first part (spring.datasource.password=...).
  while (start > 0 && (ascii_word(text[start - 1]) || text[start - 1] == '.' || text[start - 1] == '-')) --start;
  const bool word_start = start == 0 || blank(text[start - 1]) || line_end(text[start - 1]);
  return word_start && name_end < text.size() && text[name_end] == '=' && value_start == name_end + 1;
}

// ---- Command lines ----------------------------------------------------------------------------

// One word of a shell command line: [start, end) with quotes kept; a quote extends the word
// through its closing quote on the same line.
struct Word {
  std::size_t start;
  std::size_t end;
};

// Splits the command line [from, to) into commands (at ";", "|" and "&") of words, calling
// `word(w, first)` for each word in order, `first` telling the first word of its command.
template <typename F>
void for_each_word(std::string_view text, std::size_t from, std::size_t to, F&& word) {
  bool first = true;
  std::size_t i = from;
  while (i < to) {
    const char c = text[i];
    if (blank(c)) {
      ++i;
      continue;
    }
    if (c == ';' || c == '|' || c == '&') {
      first = true;
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < to && !blank(text[i]) && text[i] != ';' && text[i] != '|' && text[i] != '&') {
      if (quote(text[i])) {
        const std::size_t close = text.substr(0, to).find(text[i], i + 1);
        if (close != NONE) {
          i = close + 1;
          continue;
        }
      }
      ++i;
    }
    word(Word{start, i}, first);
    first = false;
  }
}

// Calls `line(from, to)` for each line of the text.
template <typename F>
void for_each_line(std::string_view text, F&& line) {
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t to = from;
    while (to < text.size() && !line_end(text[to])) ++to;
    line(from, to);
    if (to >= text.size()) break;
    from = to + 1;
  }
}

// The program a word names ("/usr/bin/mysql" -> "mysql"), without quotes.
std::string_view program_name(std::string_view word) {
  while (!word.empty() && quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && quote(word.back())) word.remove_suffix(1);
  const std::size_t slash = word.rfind('/');
  return slash == NONE ? word : word.substr(slash + 1);
}

// The span of an option value that starts at `pos` and ends at `end`: inside its quotes when
// quoted; nullopt when empty, a reference or an earlier redaction.
std::optional<TextSpan> option_value(std::string_view text, std::size_t pos, std::size_t end) {
  if (pos < end && quote(text[pos]) && end - pos >= 2 && text[end - 1] == text[pos]) {
    ++pos;
    --end;
  }
  // A quote inside the word ends the value: the quotes stay, so the line keeps its words.
  for (std::size_t i = pos; i < end; ++i) {
    if (quote(text[i])) {
      end = i;
      break;
    }
  }
  if (pos >= end) return std::nullopt;
  const std::string_view value = text.substr(pos, end - pos);
  if (reference(value) || redacted_already(value)) return std::nullopt;
  return TextSpan{pos, end};
}

bool mysql_program(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("mysql")) {
    rest = name.substr(5);
  } else if (name.starts_with("mariadb")) {
    rest = name.substr(7);
  } else {
    return false;
  }
  return std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

}  // namespace

std::vector<TextSpan> private_key_blocks(std::string_view text) { return key_blocks(text, PEM_PRIVATE_KEY); }

std::vector<TextSpan> pgp_private_key_blocks(std::string_view text) { return key_blocks(text, PGP_PRIVATE_KEY); }

std::vector<TextSpan> putty_private_keys(std::string_view text) {
  constexpr std::string_view HEADER = "PuTTY-User-Key-File-";
  constexpr std::string_view MAC = "Private-MAC: ";
  std::vector<TextSpan> keys;
  std::size_t from = 0;
  for (std::size_t begin; (begin = text.find(HEADER, from)) != NONE;) {
    std::size_t i = begin + HEADER.size();
    const std::size_t digits = i;
    while (i < text.size() && ascii_digit(text[i])) ++i;
    if (i == digits || text.substr(i, 2) != ": " || i + 2 >= text.size() || !ascii_alpha(text[i + 2])) {
      from = begin + 1;
      continue;
    }
    std::size_t end = text.size();
    for (std::size_t at = text.find(MAC, i); at != NONE; at = text.find(MAC, at + 1)) {
      if (!line_end(text[at - 1])) continue;
      end = at + MAC.size();
      while (end < text.size() && !line_end(text[end])) ++end;
      break;
    }
    keys.push_back({begin, end});
    from = end;
  }
  return keys;
}

std::vector<TextSpan> credential_values(std::string_view text) {
  std::vector<TextSpan> values;
  std::size_t from = 0;
  std::size_t last_run_end = 0;
  while (auto match = assigned_name().find(text, from)) {
    from = match->start() + 1;
    const bool quoted = match->has_group(1);
    const std::size_t name_group = quoted ? 2 : 3;
    Assignment a;
    a.name = match->group(text, name_group);
    if (!credential_name(a.name)) continue;
    const std::size_t name_end = match->groups[name_group].second;
    const std::size_t start = match->start();
    // A name inside a shell expansion ("${DB_PASSWORD:-default}") assigns nothing.
    if (start >= 2 && text.substr(start - 2, 2) == "${") continue;
    const std::string_view separator =
        trim_blanks(text.substr(name_end + (quoted ? 1 : 0), match->end() - name_end - (quoted ? 1 : 0)));
    // psql interpolates variables as :'name' and :"name".
    if (separator == ":" && match->end() > 0 && text[match->end() - 1] == ':' && match->end() < text.size() &&
        quote(text[match->end()]) && blank(text[match->end() - 2])) {
      continue;
    }
    a.shell = !quoted && shell_assignment(text, start, name_end, match->end());
    a.camel = !quoted && camel_case(a.name);
    a.words_are_strings = separator == ":" || separator == "?=";
    auto value = credential_value_at(text, match->end(), a, last_run_end);
    if (!value) continue;
    values.push_back(*value);
    from = value->end;
  }
  return values;
}

std::vector<TextSpan> mysql_password_options(std::string_view text) {
  std::vector<TextSpan> spans;
  if (text.find("mysql") == NONE && text.find("mariadb") == NONE) return spans;
  for_each_line(text, [&](std::size_t from, std::size_t to) {
    bool in_program = false;
    for_each_word(text, from, to, [&](const Word& w, bool first) {
      const std::string_view word = text.substr(w.start, w.end - w.start);
      if (first) in_program = false;
      if (!in_program) {
        in_program = mysql_program(program_name(word));
        return;
      }
      if (word.size() > 2 && word.starts_with("-p")) {
        if (auto value = option_value(text, w.start + 2, w.end)) spans.push_back(*value);
      }
    });
  });
  return spans;
}

std::vector<TextSpan> curl_user_passwords(std::string_view text) {
  std::vector<TextSpan> spans;
  if (text.find("curl") == NONE) return spans;
  auto password_of = [&](std::size_t pos, std::size_t end) {
    auto value = option_value(text, pos, end);
    if (!value) return;
    const std::size_t colon = text.substr(value->start, value->end - value->start).find(':');
    if (colon == NONE) return;
    if (auto password = option_value(text, value->start + colon + 1, value->end)) spans.push_back(*password);
  };
  for_each_line(text, [&](std::size_t from, std::size_t to) {
    bool in_program = false;
    bool user_next = false;
    for_each_word(text, from, to, [&](const Word& w, bool first) {
      const std::string_view word = text.substr(w.start, w.end - w.start);
      if (first) {
        in_program = false;
        user_next = false;
      }
      if (!in_program) {
        in_program = program_name(word) == "curl";
        return;
      }
      if (user_next) {
        user_next = false;
        password_of(w.start, w.end);
        return;
      }
      if (word == "--user" || word == "--proxy-user") {
        user_next = true;
      } else if (word.starts_with("--user=") || word.starts_with("--proxy-user=")) {
        const std::size_t eq = word.find('=');
        password_of(w.start + eq + 1, w.end);
      } else if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
        // A group of short options: "-u" or "-U" takes the rest of the word, or the next word.
        const std::size_t u = word.find_first_of("uU", 1);
        if (u == NONE || !std::all_of(word.begin() + 1, word.begin() + static_cast<std::ptrdiff_t>(u), ascii_alpha))
          return;
        if (u + 1 == word.size()) {
          user_next = true;
        } else {
          password_of(w.start + u + 1, w.end);
        }
      }
    });
  });
  return spans;
}

}  // namespace mnera::secret_scanning
