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

// Characters the scans of this thread have read (see scan_work()).
thread_local std::size_t work_done = 0;

void visit(std::size_t characters) { work_done += characters; }

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr std::string_view PEM_END = "-----END ";
constexpr std::string_view PEM_PRIVATE_KEY = "PRIVATE KEY-----";
constexpr std::string_view PGP_PRIVATE_KEY = "PRIVATE KEY BLOCK-----";

constexpr bool pem_word_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
constexpr bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_word(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; }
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
    visit(word_end - pos + tail.size() + 1);
    if (word_end == pos || word_end == text.size() || text[word_end] != ' ') return NONE;
    pos = word_end + 1;
  }
}

// Armored key blocks whose labels end in `tail`, through their END line (or the end of the text).
std::vector<TextSpan> key_blocks(std::string_view text, std::string_view tail) {
  std::vector<TextSpan> blocks;
  std::size_t from = 0;
  for (std::size_t begin; (begin = text.find(PEM_BEGIN, from)) != NONE;) {
    visit(begin - from + PEM_BEGIN.size());
    const std::size_t body = key_label_end(text, begin + PEM_BEGIN.size(), tail);
    if (body == NONE) {
      from = begin + 1;
      continue;
    }
    std::size_t end = text.size();
    std::size_t searched = body;
    for (std::size_t at = text.find(PEM_END, body); at != NONE; at = text.find(PEM_END, at + 1)) {
      visit(at - searched + PEM_END.size());
      searched = at + 1;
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

// A name written in camel case ("clientSecret"): a name of code, whose bare values are names too.
bool camel_case(std::string_view name) {
  if (name.empty() || !(name.front() >= 'a' && name.front() <= 'z')) return false;
  return std::any_of(name.begin(), name.end(), ascii_upper);
}

// ---- Credential values ------------------------------------------------------------------------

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
  // Stops at the first character that is no word character.
  return std::all_of(value.begin() + 1, value.end(), ascii_word);
}

// Reads no further than the first character that cannot continue a number.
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
  visit(i);
  return i == v.size();
}

constexpr std::array<std::string_view, 8> NO_VALUE_WORDS = {"true", "false",     "null",    "none",
                                                            "nil",  "undefined", "default", "nullptr"};

// Type names that follow a name in annotations and declarations (client_secret: str).
constexpr std::array<std::string_view, 17> TYPE_NAMES = {
    "str",  "string", "bytes",  "bytearray", "int",         "char",    "text", "any",       "object",
    "bool", "number", "buffer", "secretstr", "secretbytes", "unknown", "void", "uint8array"};

// Whether `word` is one of the lower-case words of `list`, in any case.
bool word_in(std::string_view word, const auto& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view w) {
    return w.size() == word.size() &&
           std::equal(word.begin(), word.end(), w.begin(), [](char a, char b) { return ascii_lower(a) == b; });
  });
}

// A name of code: a letter or "_", then letters, digits and "_". Stops at the first other character.
bool identifier(std::string_view v) {
  return !v.empty() && (ascii_alpha(v.front()) || v.front() == '_') && std::all_of(v.begin(), v.end(), ascii_word);
}

// The length of the leading word characters of `v`.
std::size_t word_length(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && ascii_word(v[i])) ++i;
  visit(i);
  return i;
}

// The length of a path of names at the start of `v` ("os.environ", "std::env::var", "this.x",
// "a?.b", "$scope.x"), or 0. Stops at the first character that cannot continue the path.
std::size_t name_path(std::string_view v, std::size_t* segments) {
  std::size_t i = 0;
  *segments = 0;
  for (;;) {
    const std::size_t start = i;
    if (i < v.size() && (ascii_alpha(v[i]) || v[i] == '_' || v[i] == '$')) {
      ++i;
      while (i < v.size() && (ascii_word(v[i]) || v[i] == '$')) ++i;
    }
    visit(i - start + 1);
    if (i == start) return *segments == 0 ? 0 : start;
    ++*segments;
    std::size_t sep = 0;
    const char next = i + 1 < v.size() ? v[i + 1] : '\0';
    if (i < v.size()) {
      if ((v[i] == ':' && next == ':') || (v[i] == '-' && next == '>') || (v[i] == '?' && next == '.')) {
        sep = 2;
      } else if (v[i] == '.') {
        sep = 1;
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
  if (end == 0 || end >= v.size() || openers.find(v[end]) == std::string_view::npos) return false;
  // A macro's "!" comes before its arguments ("env!(\"X\")"), TypeScript's non-null "!" after a name
  // ("process.env.X!;"); in "hunter!2x" or "pw!^x" it is part of a password.
  return v[end] != '!' || end + 1 == v.size() || std::string_view("([{.;,)").find(v[end + 1]) != std::string_view::npos;
}

// A path of two or more names with nothing after it ("settings.SECRET_KEY", "cfg.token").
bool dotted_path(std::string_view v) {
  std::size_t segments = 0;
  return name_path(v, &segments) == v.size() && segments >= 2;
}

// A dotted value that is a token rather than a path of names: a part with a digit, or with both
// cases after its first letter, or a long part (Doppler's "dp.pt.…", dotted vendor tokens).
bool dotted_token(std::string_view v) {
  std::size_t part = 0;
  bool lower = false;
  bool upper = false;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.') {
      if (part >= 20 || (lower && upper)) return true;
      part = 0;
      lower = upper = false;
      continue;
    }
    if (ascii_digit(v[i])) return true;
    if (part > 0) {
      lower = lower || (v[i] >= 'a' && v[i] <= 'z');
      upper = upper || ascii_upper(v[i]);
    }
    ++part;
  }
  visit(v.size());
  return false;
}

// What a credential name says about its values.
struct CredentialName {
  bool credential = false;
  // The last word is "pass" or ends in "token": counts and page numbers go by such names
  // ("max_token=4096", "\"pass\": 128"), so short numbers under them are no secrets.
  bool numbers_count = false;
  // The last word is "key": storage and object keys are paths.
  bool key = false;
  // The words before the last, joined ("EOF" of "EOF_TOKEN"); a value that repeats them names
  // the token kind, as lexers do.
  std::string stem;
};

// Whether `name` ends, in any case, with `end`.
bool ends_with_folded(std::string_view name, std::string_view end) {
  if (name.size() < end.size()) return false;
  const std::string_view tail = name.substr(name.size() - end.size());
  return std::equal(tail.begin(), tail.end(), end.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

CredentialName credential_name(std::string_view name) {
  visit(name.size());
  CredentialName out;
  // Every credential name ends with the word that makes it one: most names are ruled out here,
  // before they are split into words.
  std::string_view trimmed = name;
  while (!trimmed.empty() && (trimmed.back() == '_' || trimmed.back() == '-')) trimmed.remove_suffix(1);
  constexpr std::array<std::string_view, 12> ENDINGS = {"password", "pass", "passwd", "passphrase", "secret", "token",
                                                        "key",      "base", "value",  "string",     "data",   "auth"};
  if (std::none_of(ENDINGS.begin(), ENDINGS.end(), [&](std::string_view e) { return ends_with_folded(trimmed, e); })) {
    return out;
  }
  const std::vector<std::string> words = name_words(name);
  if (words.empty()) return out;
  if (words.size() > 1 && std::find(FLAG_WORDS.begin(), FLAG_WORDS.end(), words.front()) != FLAG_WORDS.end()) {
    return out;
  }
  const std::string& last = words.back();
  const std::string_view before = words.size() > 1 ? std::string_view(words[words.size() - 2]) : std::string_view();
  const std::string_view before2 = words.size() > 2 ? std::string_view(words[words.size() - 3]) : std::string_view();
  if (ends_with(last, "password") || ends_with(last, "passwd") || last == "pass" || last == "passphrase" ||
      ends_with(last, "secret") || ends_with(last, "token") || ends_with(last, "apikey")) {
    out.credential = true;
  } else if (last == "key") {
    out.credential = std::find(KEY_QUALIFIERS.begin(), KEY_QUALIFIERS.end(), before) != KEY_QUALIFIERS.end();
    out.key = true;
  } else if (last == "base") {
    out.credential = before == "key" && before2 == "secret";
  } else if (last == "value" || last == "string") {
    out.credential = before == "secret";
  } else if (last == "data") {
    // kubeconfig's client-key-data: a private key in base64.
    out.credential = before == "key" && before2 == "client";
  } else if (last == "auth") {
    // .npmrc's _auth (base64 of user:password).
    out.credential = words.size() == 1 && name.starts_with("_");
  }
  out.numbers_count = last == "pass" || ends_with(last, "token");
  for (std::size_t w = 0; w + 1 < words.size(); ++w) out.stem += words[w];
  return out;
}

// The same name up to case, "_" and "-" ("secret_key" and "SECRET_KEY", "secretKey"). Stops at
// the first difference.
bool same_name(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (i < a.size() && (a[i] == '_' || a[i] == '-')) ++i;
    while (j < b.size() && (b[j] == '_' || b[j] == '-')) ++j;
    visit(1);
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (ascii_lower(a[i]) != ascii_lower(b[j])) return false;
    ++i;
    ++j;
  }
}

// A quoted value that is plainly no secret: a tokenizer's special token ("<pad>", "[MASK]",
// "<|endoftext|>"), a few marks of punctuation (a lexer's "(" or "=="), or the kind that the
// name's other words give ("EOF" of EOF_TOKEN).
bool plain_quoted_value(std::string_view v, const CredentialName& name) {
  if (v.size() <= 3 && std::none_of(v.begin(), v.end(), [](char c) { return ascii_word(c); })) return true;
  if (v.size() >= 3 && v.size() <= 32 &&
      ((v.front() == '<' && v.back() == '>') || (v.front() == '[' && v.back() == ']'))) {
    return std::all_of(v.begin() + 1, v.end() - 1,
                       [](char c) { return ascii_word(c) || c == '|' || c == '/' || c == '-' || c == '.'; });
  }
  return !name.stem.empty() && same_name(v, name.stem);
}

// An object path ("uploads/2024/report.pdf"): parts split by "/" of lower-case letters, digits,
// "_", "-" and "." (a last part may have a capital before its extension). Keys of storage are
// such paths; base64 secrets mix cases. Stops at the first character no path has.
bool object_path(std::string_view v) {
  bool slash = false;
  bool upper = false;
  bool extension = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    visit(1);
    if (c == '/') {
      if (upper) return false;
      slash = true;
      extension = false;
    } else if (c == '.') {
      extension = true;
    } else if (ascii_upper(c)) {
      upper = true;
    } else if (!(ascii_word(c) || c == '-')) {
      return false;
    }
  }
  return slash && (!upper || extension);
}

// How the assignment is written: an env-file or shell assignment (NAME=value opening the line or
// a word of it, no blanks around "="), or anything else (code, YAML, JSON, ini).
struct Assignment {
  std::string_view name;
  CredentialName kind;
  std::string_view separator;
  bool shell = false;
  bool camel = false;
  // ":" (a YAML mapping, a JSON member, an object property) or "?=" (make): a bare word after it
  // is a string; after "=" in code, ":=" or "=>" it is a name.
  bool words_are_strings = false;
  // The name opens its line (after indentation and a list's "- "), as keys of YAML do.
  bool opens_line = false;
  // Blanks of indentation of the name's line.
  std::size_t indent = 0;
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

bool redacted_already(std::string_view v) { return !v.empty() && v.front() == '[' && v.starts_with(REDACTION_MARKER); }

// Characters of bare names: ASCII letters, digits, "_", "-", and every byte of a multi-byte
// UTF-8 character (letters of other scripts).
constexpr std::array<bool, 256> NAME_CHARS = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    table[static_cast<std::size_t>(c)] = ascii_word(ch) || ch == '-' || c >= 0x80;
  }
  return table;
}();

bool name_char(char c) { return NAME_CHARS[static_cast<unsigned char>(c)]; }

// A name that the standard assignment patterns take: "password", "token", "api key" (joined by
// nothing, "_" or "-") opening the name or following a "-" in it.
bool standard_pattern_name(std::string_view name) {
  for (std::string_view word : {"password", "token", "apikey", "api_key", "api-key"}) {
    if (name.size() < word.size()) continue;
    const std::size_t at = name.size() - word.size();
    if ((at == 0 || name[at - 1] == '-') && ascii_lower(name.substr(at)) == word) return true;
  }
  return false;
}

// The length of the separator at `k` (":", "=", ":=", "=>", "?=", "?:"), or 0; "==", "::", "=~"
// and the like are operators.
std::size_t separator_at(std::string_view text, std::size_t k) {
  if (k >= text.size()) return 0;
  const char c = text[k];
  const char next = k + 1 < text.size() ? text[k + 1] : '\0';
  if ((c == ':' && next == '=') || (c == '=' && next == '>') || (c == '?' && (next == ':' || next == '='))) return 2;
  if ((c == ':' || c == '=') && next != '=' && next != ':' && next != '~') return 1;
  return 0;
}

// Finds the literal values of credential assignments in one pass from left to right. Every step
// either moves the position forward past what it read, or reads a stretch that no other step
// reads again: the end of a bare run, its trailing punctuation and its last "(" are taken once
// per run and serve every value that starts inside it; the closing quote is searched once for all
// the openings that lead to it; checks of a value stop at the first character that rules it out,
// which is where the next name could begin.
class CredentialScan {
 public:
  explicit CredentialScan(std::string_view text) : text_(text) {}

  std::vector<TextSpan> run();

 private:
  // Where the scan goes on after an assignment whose value was taken.
  struct Taken {
    TextSpan span;
    std::size_t next;
    // The quote the scan is inside at `next`.
    char string_quote;
  };

  std::optional<Taken> assignment(std::size_t start, std::size_t name_begin, std::size_t name_end, bool quoted,
                                  std::size_t after, std::size_t dotted_start, std::size_t line_start,
                                  char string_quote);
  std::optional<Taken> value_at(std::size_t pos, const Assignment& a, char string_quote);
  std::optional<Taken> quoted_at(std::size_t open, const Assignment& a, char string_quote);
  std::optional<Taken> bare_at(std::size_t pos, const Assignment& a);
  std::optional<Taken> annotated_literal(std::size_t pos, const Assignment& a, char string_quote);
  std::optional<Taken> yaml_value(std::size_t pos, const Assignment& a);
  std::optional<Taken> plain_yaml_value(std::size_t pos, const Assignment& a);
  std::optional<TextSpan> closing_quote(std::size_t open);
  std::size_t line_key(std::size_t line_start);

  std::string_view text_;
  // The run of non-blank, non-quote characters last measured: [run_start_, run_end_), its end
  // without trailing ",;)]}", and its last "(" before that end (NONE when there is none).
  std::size_t run_start_ = NONE;
  std::size_t run_end_ = 0;
  std::size_t run_trimmed_ = 0;
  std::size_t run_paren_ = NONE;
  // Per quote character: the last opening searched from, and its closing quote (NONE when the
  // line ends first) or the line's end.
  struct QuoteSearch {
    std::size_t from = NONE;
    std::size_t close = NONE;
    std::size_t line_end = 0;
  };
  QuoteSearch double_quote_;
  QuoteSearch single_quote_;
  // The line whose key position was last found, and that position.
  std::size_t key_line_ = NONE;
  std::size_t key_pos_ = NONE;
};

// The first non-blank of the line that starts at `line_start`, after a list's "- ": where a YAML
// key stands. Measured once per line.
std::size_t CredentialScan::line_key(std::size_t line_start) {
  if (key_line_ == line_start) return key_pos_;
  std::size_t i = line_start;
  while (i < text_.size() && blank(text_[i])) ++i;
  if (i + 1 < text_.size() && text_[i] == '-' && blank(text_[i + 1])) {
    ++i;
    while (i < text_.size() && blank(text_[i])) ++i;
  }
  visit(i - line_start + 1);
  key_line_ = line_start;
  key_pos_ = i;
  return i;
}

// The closing quote of the quote at `open` on the same line (a backslash escapes the next
// character); {open + 1, NONE} when the line ends first. An opening quote inside the stretch that
// an earlier search read is an escaped one, so that the search from it ends at the same place.
std::optional<TextSpan> CredentialScan::closing_quote(std::size_t open) {
  QuoteSearch& s = text_[open] == '"' ? double_quote_ : single_quote_;
  const std::size_t reach = s.close == NONE ? s.line_end : s.close;
  if (s.from == NONE || open < s.from || open >= reach) {
    const char q = text_[open];
    s.from = open;
    s.close = NONE;
    std::size_t i = open + 1;
    for (; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == q) {
        s.close = i;
        break;
      }
      if (line_end(c)) break;
      if (c == '\\') ++i;
    }
    visit(i - open + 1);
    s.line_end = std::min(i, text_.size());
  }
  if (s.close == NONE) return std::nullopt;
  return TextSpan{open + 1, s.close};
}

std::optional<CredentialScan::Taken> CredentialScan::quoted_at(std::size_t open, const Assignment& a,
                                                               char string_quote) {
  const char q = text_[open];
  const char quote_after = string_quote == 0 ? q : string_quote;
  if (auto span = closing_quote(open)) {
    if (span->end == span->start) return std::nullopt;
    const std::string_view value = text_.substr(span->start, span->end - span->start);
    // The standard patterns took a quoted value's first word ("password: \"correct horse\""): the
    // rest of it goes too.
    if (redacted_already(value) && value.size() > REDACTION_MARKER.size() && blank(value[REDACTION_MARKER.size()]) &&
        trim_blanks(value.substr(REDACTION_MARKER.size())).size() > 0) {
      return Taken{*span, span->end, quote_after};
    }
    if (reference(value) || redacted_already(value) || plain_quoted_value(value, a.kind)) return std::nullopt;
    if (a.kind.key && object_path(value)) return std::nullopt;
    // The scan goes on at the closing quote, as if it had read the opening one.
    return Taken{*span, span->end, quote_after};
  }
  // Without a closing quote, the run up to the next quote or white space; a run of punctuation
  // only is the rest of code ("\")" of a prompt string).
  std::size_t end = open + 1;
  while (end < text_.size() && !quote(text_[end]) && !is_ascii_or_unicode_space(text_, end)) ++end;
  visit(end - open);
  const std::string_view value = text_.substr(open + 1, end - open - 1);
  if (value.empty() || reference(value) || redacted_already(value)) return std::nullopt;
  if (std::none_of(value.begin(), value.end(), [](char c) { return ascii_word(c); })) return std::nullopt;
  return Taken{TextSpan{open + 1, end}, end, quote_after};
}

// A literal after a type annotation ("api_key: str = \"...\"", "token: Optional[str] = None"):
// the type (names, ".", "<>", "[]", "|", "?", ",", blanks) then "=" with a blank before it or a
// quote after it. Answers nullopt when `pos` holds no such annotation; a Taken with an empty span
// when it does but its value is no literal.
std::optional<CredentialScan::Taken> CredentialScan::annotated_literal(std::size_t pos, const Assignment& a,
                                                                       char string_quote) {
  // The type may be a marker already: the standard patterns take "str" of "api_key: str = ..." for
  // the value.
  if (a.separator != ":" || pos >= text_.size() ||
      !(ascii_alpha(text_[pos]) || text_[pos] == '_' || redacted_already(text_.substr(pos, REDACTION_MARKER.size())))) {
    return std::nullopt;
  }
  std::size_t i = pos;
  while (i < text_.size()) {
    const char c = text_[i];
    if (!(ascii_word(c) || blank(c) || c == '.' || c == '<' || c == '>' || c == '[' || c == ']' || c == '|' ||
          c == '?' || c == ',')) {
      break;
    }
    ++i;
  }
  visit(i - pos + 1);
  if (i >= text_.size() || text_[i] != '=' || separator_at(text_, i) != 1) return std::nullopt;
  std::size_t v = i + 1;
  while (v < text_.size() && blank(text_[v])) ++v;
  visit(v - i);
  const bool blank_before = blank(text_[i - 1]);
  const bool quoted = v < text_.size() && quote(text_[v]);
  if (!blank_before && !quoted) return std::nullopt;
  const Taken none{TextSpan{v, v}, v, string_quote};
  if (quoted) {
    auto taken = quoted_at(v, a, string_quote);
    return taken ? *taken : none;
  }
  std::size_t end = v;
  while (end < text_.size() && !blank(text_[end]) && !line_end(text_[end]) && text_[end] != ',' && text_[end] != ';' &&
         text_[end] != ')') {
    ++end;
  }
  visit(end - v + 1);
  const std::string_view literal = text_.substr(v, end - v);
  if (literal.empty() || !number(literal) || (a.kind.numbers_count && literal.size() <= 8)) return none;
  return Taken{TextSpan{v, end}, end, string_quote};
}

// A YAML value under a key that opens its line: a block scalar ("password: |" and the lines
// indented below it) or a plain value of several words ("password: correct horse battery"),
// through the end of its line less a comment. nullopt when `pos` holds neither.
std::optional<CredentialScan::Taken> CredentialScan::yaml_value(std::size_t pos, const Assignment& a) {
  if (!a.opens_line || a.separator != ":" || pos >= text_.size() || !blank(text_[pos - 1])) return std::nullopt;
  const char first = text_[pos];
  // The standard patterns take the first word of a value, or a block scalar's indicator, for the
  // whole value: a marker there may stand for either.
  const bool marker = redacted_already(text_.substr(pos, REDACTION_MARKER.size()));
  if (first == '|' || first == '>' || marker) {
    std::size_t i = pos + (marker ? REDACTION_MARKER.size() : 1);
    while (!marker && i < text_.size() && (text_[i] == '-' || text_[i] == '+' || ascii_digit(text_[i])) &&
           i < pos + 3) {
      ++i;
    }
    while (i < text_.size() && blank(text_[i])) ++i;
    if (i < text_.size() && text_[i] == '#') {
      while (i < text_.size() && !line_end(text_[i])) ++i;
    }
    visit(i - pos + 1);
    if (i < text_.size() && !line_end(text_[i])) {
      if (!marker) return std::nullopt;
      return plain_yaml_value(pos, a);
    }
    // The lines below that are blank or indented deeper than the key.
    std::size_t start = NONE;
    std::size_t end = NONE;
    while (i < text_.size()) {
      std::size_t line = i + 1;
      if (text_[i] == '\r' && line < text_.size() && text_[line] == '\n') ++line;
      std::size_t j = line;
      while (j < text_.size() && blank(text_[j])) ++j;
      std::size_t k = j;
      while (k < text_.size() && !line_end(text_[k])) ++k;
      visit(k - i + 1);
      if (k == j) {
        if (k >= text_.size()) break;
        i = k;
        continue;
      }
      if (j - line <= a.indent) break;
      if (start == NONE) start = j;
      end = k;
      i = k;
      if (k >= text_.size()) break;
    }
    if (start == NONE) return std::nullopt;
    return Taken{TextSpan{start, end}, end, 0};
  }
  return plain_yaml_value(pos, a);
}

std::optional<CredentialScan::Taken> CredentialScan::plain_yaml_value(std::size_t pos, const Assignment&) {
  const char first = text_[pos];
  const bool marker = redacted_already(text_.substr(pos, REDACTION_MARKER.size()));
  if (!marker && std::string_view("&*!@<{[(%?#/\"'`$").find(first) != std::string_view::npos) return std::nullopt;
  // The line's rest, less a comment (" #") and trailing blanks; code is no YAML.
  std::size_t end = pos;
  bool after_blank = false;
  bool words = false;
  for (; end < text_.size() && !line_end(text_[end]); ++end) {
    const char c = text_[end];
    if (blank(c)) {
      if (end + 1 < text_.size() && text_[end + 1] == '#') break;
      after_blank = true;
      continue;
    }
    words = words || after_blank;
    if (std::string_view("(){};=`\"'").find(c) != std::string_view::npos) {
      visit(end - pos + 1);
      return std::nullopt;
    }
    if (c == '/' && end + 1 < text_.size() && text_[end + 1] == '/') {
      visit(end - pos + 1);
      return std::nullopt;
    }
  }
  visit(end - pos + 1);
  while (end > pos && blank(text_[end - 1])) --end;
  const std::size_t first_end = pos + word_length(text_.substr(pos, end - pos));
  if (!words || first_end == end) return std::nullopt;
  const std::string_view first_word = text_.substr(pos, first_end - pos);
  if (word_in(first_word, NO_VALUE_WORDS) || word_in(first_word, TYPE_NAMES)) return std::nullopt;
  return Taken{TextSpan{pos, end}, end, 0};
}

std::optional<CredentialScan::Taken> CredentialScan::bare_at(std::size_t pos, const Assignment& a) {
  if (redacted_already(text_.substr(pos, REDACTION_MARKER.size()))) return std::nullopt;
  // The run's end, trailing punctuation and last "(" are measured once for all the values that
  // start inside it.
  if (run_start_ == NONE || pos >= run_end_ || pos < run_start_) {
    run_start_ = pos;
    run_paren_ = NONE;
    std::size_t end = pos;
    while (end < text_.size() && !quote(text_[end]) && !is_ascii_or_unicode_space(text_, end)) {
      if (text_[end] == '(') run_paren_ = end;
      ++end;
    }
    run_end_ = end;
    std::size_t trimmed = end;
    while (trimmed > pos && std::string_view(",;)]}").find(text_[trimmed - 1]) != std::string_view::npos) --trimmed;
    run_trimmed_ = trimmed;
    if (run_paren_ != NONE && run_paren_ >= trimmed) {
      // A "(" among the trailing punctuation is no part of the value; none inside can be.
      std::size_t p = trimmed;
      run_paren_ = NONE;
      while (p > pos && text_[p - 1] != '(') --p;
      if (p > pos) run_paren_ = p - 1;
      visit(trimmed - p);
    }
    visit(2 * (end - pos) + 1);
  }
  const std::size_t run_end = run_end_;
  if (run_end == pos) return std::nullopt;
  const std::size_t end = std::max(pos, run_trimmed_);
  const std::string_view run = text_.substr(pos, run_end - pos);
  const std::string_view value = text_.substr(pos, end - pos);
  if (value.empty() || redacted_already(value)) return std::nullopt;
  const Taken taken{TextSpan{pos, end}, end, 0};
  if (number(value)) {
    if (a.kind.numbers_count && value.size() <= 8) return std::nullopt;
    return taken;
  }
  if (word_in(value, NO_VALUE_WORDS) || reference(value)) return std::nullopt;
  const char first = value.front();
  // An empty value followed by the next item ("AccountKey=;Endpoint=..."), or an expansion.
  if (std::string_view(",;)]}$`").find(first) != std::string_view::npos) return std::nullopt;
  const bool trailing_punctuation = end < run_end;
  const bool paren = run_paren_ != NONE && run_paren_ >= pos && run_paren_ < end;
  if (a.shell) {
    if (first == '(' || applied_path(run, "([") || (dotted_path(value) && !dotted_token(value)) ||
        same_name(value, a.name)) {
      return std::nullopt;
    }
    if (identifier(value) && trailing_punctuation && (text_[end] == ',' || text_[end] == ')')) return std::nullopt;
    return taken;
  }
  // YAML tags, anchors, aliases and block scalars, code's references, pointers, lists and blocks,
  // comments.
  if (std::string_view("&*!@<{[(|>%?#/").find(first) != std::string_view::npos) return std::nullopt;
  if (applied_path(run, "([<{!") || dotted_path(value) || paren) return std::nullopt;
  if (a.kind.key && object_path(value)) return std::nullopt;
  // A type followed by more of the signature ("token: string): Promise<void>").
  const std::size_t leading = word_length(value);
  if (word_in(value.substr(0, leading), TYPE_NAMES)) return std::nullopt;
  if (!identifier(value)) return taken;
  if (same_name(value, a.name)) return std::nullopt;
  // Names of code seldom hold digits; generated secrets nearly always do.
  if (std::any_of(value.begin(), value.end(), ascii_digit)) return taken;
  if (!a.words_are_strings || a.camel || trailing_punctuation) return std::nullopt;
  // A name followed by more code on its line is part of an expression ("await vault.read(path)",
  // "str = None"); a comment after it does not count.
  std::size_t next = run_end;
  while (next < text_.size() && blank(text_[next])) ++next;
  visit(next - run_end + 1);
  if (next < text_.size() && !line_end(text_[next]) && text_[next] != '#' && text_.substr(next, 2) != "//") {
    return std::nullopt;
  }
  return taken;
}

std::optional<CredentialScan::Taken> CredentialScan::value_at(std::size_t pos, const Assignment& a, char string_quote) {
  if (pos >= text_.size() || line_end(text_[pos])) return std::nullopt;
  if (quote(text_[pos])) {
    // A closing quote taken for an opening one: the name stands inside a string of that quote
    // ("input(\"Client secret: \")").
    if (string_quote == text_[pos]) return std::nullopt;
    return quoted_at(pos, a, string_quote);
  }
  if (auto annotated = annotated_literal(pos, a, string_quote)) {
    if (annotated->span.end == annotated->span.start) return std::nullopt;
    return annotated;
  }
  if (auto yaml = yaml_value(pos, a)) return yaml;
  return bare_at(pos, a);
}

std::optional<CredentialScan::Taken> CredentialScan::assignment(std::size_t start, std::size_t name_begin,
                                                                std::size_t name_end, bool quoted, std::size_t after,
                                                                std::size_t dotted_start, std::size_t line_start,
                                                                char string_quote) {
  std::size_t k = after;
  while (k < text_.size() && blank(text_[k])) ++k;
  visit(k - after + 1);
  const std::size_t separator = separator_at(text_, k);
  if (separator == 0) return std::nullopt;
  std::size_t v = k + separator;
  while (v < text_.size() && blank(text_[v])) ++v;
  visit(v - k);
  Assignment a;
  a.name = text_.substr(name_begin, name_end - name_begin);
  a.separator = text_.substr(k, separator);
  // A segment of a colon-separated path, as an ARN's "secret:" is, names nothing.
  if (!quoted && start > 0 && text_[start - 1] == ':' && a.separator == ":") return std::nullopt;
  // A name inside a shell expansion ("${DB_PASSWORD:-default}") assigns nothing.
  if (start >= 2 && text_.substr(start - 2, 2) == "${") return std::nullopt;
  // psql interpolates variables as :'name' and :"name".
  if (a.separator == ":" && v == k + 1 && v < text_.size() && quote(text_[v]) && k > 0 && blank(text_[k - 1])) {
    return std::nullopt;
  }
  a.kind = credential_name(a.name);
  if (!a.kind.credential) return std::nullopt;
  // The key of dotted parts (spring.datasource.password=...) opening the line or following a
  // blank, "=" right after the name and the value right after it.
  const std::size_t key_start = quoted ? start : dotted_start;
  const bool word_start = key_start == 0 || blank(text_[key_start - 1]) || line_end(text_[key_start - 1]);
  a.shell = !quoted && word_start && a.separator == "=" && k == name_end && v == k + 1;
  a.camel = !quoted && camel_case(a.name);
  a.words_are_strings = a.separator == ":" || a.separator == "?=";
  a.opens_line = line_key(line_start) == start;
  a.indent = start - line_start;
  if (k + 1 == v && separator == 1 && standard_pattern_name(a.name) &&
      redacted_already(text_.substr(v, REDACTION_MARKER.size()))) {
    // "password := \"...\"" and "password => '...'": the standard pattern took the second character
    // of the separator for the value; the literal follows the marker.
    std::size_t p = v + REDACTION_MARKER.size();
    while (p < text_.size() && blank(text_[p])) ++p;
    visit(p - v);
    const bool spaced = k > after || (k > 0 && blank(text_[k - 1]));
    if (p < text_.size() && quote(text_[p]) && (p == v + REDACTION_MARKER.size() || spaced) && closing_quote(p)) {
      return quoted_at(p, a, string_quote);
    }
    // A make variable (NAME := value at the start of its line) holds a string.
    const bool make_name = std::none_of(a.name.begin(), a.name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (p > v + REDACTION_MARKER.size() && spaced && a.opens_line && make_name && a.separator == ":") {
      a.words_are_strings = true;
      return bare_at(p, a);
    }
    return std::nullopt;
  }
  return value_at(v, a, string_quote);
}

std::vector<TextSpan> CredentialScan::run() {
  std::vector<TextSpan> values;
  const std::size_t n = text_.size();
  std::size_t i = 0;
  // The runs that end at `i`: of name characters ([\w-]) and of key characters ([\w.-]).
  std::size_t bare_start = NONE;
  std::size_t dotted_start = NONE;
  std::size_t line_start = 0;
  // The quote of the string the scan is inside on this line (0: none), and whether the last
  // character was a backslash inside it.
  char string_quote = 0;
  bool escaped = false;
  // Characters read by this loop itself (the steps it calls count their own).
  std::size_t read = 0;
  while (i < n) {
    char c = text_[i];
    if (name_char(c) || c == '.') {
      const std::size_t from = i;
      if (dotted_start == NONE) dotted_start = i;
      for (; i < n; ++i) {
        c = text_[i];
        if (c == '.') {
          bare_start = NONE;
        } else if (!name_char(c)) {
          break;
        } else if (bare_start == NONE) {
          bare_start = i;
        }
      }
      read += i - from;
      escaped = false;
      continue;
    }
    ++read;
    std::optional<Taken> taken;
    if (quote(c) && dotted_start != NONE && dotted_start > 0 && text_[dotted_start - 1] == c && !escaped) {
      // The name's own opening quote opened the string the scan is in.
      taken = assignment(dotted_start - 1, dotted_start, i, true, i + 1, dotted_start, line_start,
                         string_quote == c ? 0 : string_quote);
    } else if (bare_start != NONE && (c == ':' || c == '=' || c == '?' || blank(c))) {
      taken = assignment(bare_start, bare_start, i, false, i, dotted_start, line_start, string_quote);
    }
    bare_start = NONE;
    dotted_start = NONE;
    if (taken) {
      values.push_back(taken->span);
      i = taken->next;
      string_quote = taken->string_quote;
      escaped = false;
      continue;
    }
    if (line_end(c)) {
      line_start = i + 1;
      string_quote = 0;
      escaped = false;
    } else if (quote(c) && !escaped) {
      if (string_quote == 0) {
        string_quote = c;
      } else if (string_quote == c) {
        string_quote = 0;
      }
    } else {
      escaped = c == '\\' && string_quote != 0 && !escaped;
      ++i;
      continue;
    }
    escaped = false;
    ++i;
  }
  visit(read);
  return values;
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
    std::size_t searched = i;
    while (i < to && !blank(text[i]) && text[i] != ';' && text[i] != '|' && text[i] != '&') {
      if (quote(text[i])) {
        const std::size_t close = text.substr(0, to).find(text[i], i + 1);
        visit((close == NONE ? to : close) - i);
        if (close != NONE) {
          i = close + 1;
          continue;
        }
      }
      ++i;
    }
    visit(i - searched + 1);
    word(Word{start, i}, first);
    first = false;
  }
}

// Calls `line(from, to)` for each line of the text that holds one of `words` (in order, each
// line once); the other lines are passed over at the speed of a substring search.
template <typename F>
void for_each_line_with(std::string_view text, std::initializer_list<std::string_view> words, F&& line) {
  // Each word's next place, searched again only once the scan has passed it.
  std::vector<std::size_t> next(words.size(), 0);
  std::vector<bool> known(words.size(), false);
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t at = NONE;
    std::size_t w = 0;
    for (std::string_view word : words) {
      if (!known[w] || (next[w] != NONE && next[w] < from)) {
        next[w] = text.find(word, from);
        known[w] = true;
        visit((next[w] == NONE ? text.size() : next[w]) - from + word.size());
      }
      at = std::min(at, next[w]);
      ++w;
    }
    if (at == NONE) return;
    std::size_t start = at;
    while (start > from && !line_end(text[start - 1])) --start;
    std::size_t to = at;
    while (to < text.size() && !line_end(text[to])) ++to;
    visit(to - start + 1);
    line(start, to);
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
  visit(end - pos + 1);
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

std::size_t scan_work() { return work_done; }

void reset_scan_work() { work_done = 0; }

std::vector<TextSpan> private_key_blocks(std::string_view text) { return key_blocks(text, PEM_PRIVATE_KEY); }

std::vector<TextSpan> pgp_private_key_blocks(std::string_view text) { return key_blocks(text, PGP_PRIVATE_KEY); }

std::vector<TextSpan> putty_private_keys(std::string_view text) {
  constexpr std::string_view HEADER = "PuTTY-User-Key-File-";
  constexpr std::string_view MAC = "Private-MAC: ";
  std::vector<TextSpan> keys;
  std::size_t from = 0;
  for (std::size_t begin; (begin = text.find(HEADER, from)) != NONE;) {
    visit(begin - from + HEADER.size());
    std::size_t i = begin + HEADER.size();
    const std::size_t digits = i;
    while (i < text.size() && ascii_digit(text[i])) ++i;
    if (i == digits || text.substr(i, 2) != ": " || i + 2 >= text.size() || !ascii_alpha(text[i + 2])) {
      from = begin + 1;
      continue;
    }
    std::size_t end = text.size();
    std::size_t searched = i;
    for (std::size_t at = text.find(MAC, i); at != NONE; at = text.find(MAC, at + 1)) {
      visit(at - searched + MAC.size());
      searched = at + 1;
      if (!line_end(text[at - 1])) continue;
      end = at + MAC.size();
      while (end < text.size() && !line_end(text[end])) ++end;
      visit(end - at);
      break;
    }
    keys.push_back({begin, end});
    from = end;
  }
  return keys;
}

std::vector<TextSpan> credential_values(std::string_view text) { return CredentialScan(text).run(); }

std::vector<TextSpan> url_passwords(std::string_view text) {
  std::vector<TextSpan> spans;
  auto scheme_char = [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '.' || c == '-'; };
  // Characters that may stand right before a scheme: no word character, "+", "." or "-".
  auto before_scheme = [&](char c) { return !(name_char(c) || c == '+' || c == '.'); };
  std::size_t from = 0;
  for (std::size_t at; (at = text.find("://", from)) != NONE;) {
    visit(at - from + 3);
    // What earlier steps read ends at "/", ":", "@", "?", "#" or white space, none of which a
    // scheme holds: the walk back stops there at the latest.
    const std::size_t read = from;
    from = at + 3;
    std::size_t start = at;
    while (start > read && scheme_char(text[start - 1])) --start;
    visit(at - start);
    if (start == at || !ascii_alpha(text[start]) || (start > 0 && !before_scheme(text[start - 1]))) continue;
    std::size_t i = at + 3;
    while (i < text.size() && std::string_view(":@/?#").find(text[i]) == NONE && !is_ascii_or_unicode_space(text, i)) {
      ++i;
    }
    visit(i - at - 2);
    if (i >= text.size() || text[i] != ':') {
      from = std::max(from, i);
      continue;
    }
    const std::size_t password = i + 1;
    // A shell reference in the password's place: "${...}", "$(...)", "$NAME@".
    if (text.substr(password, 2) == "${" || text.substr(password, 2) == "$(") continue;
    if (password + 1 < text.size() && text[password] == '$' &&
        (ascii_alpha(text[password + 1]) || text[password + 1] == '_')) {
      std::size_t k = password + 1;
      while (k < text.size() && ascii_word(text[k])) ++k;
      visit(k - password);
      if (k < text.size() && text[k] == '@') continue;
    }
    // The password runs to the last "@" before the path, the query or white space; a "#" in it
    // is part of it, as pasted.
    std::size_t last_at = NONE;
    std::size_t j = password;
    while (j < text.size() && text[j] != '/' && text[j] != '?' && !is_ascii_or_unicode_space(text, j)) {
      if (text[j] == '@') last_at = j;
      ++j;
    }
    visit(j - password + 1);
    if (last_at == NONE || last_at == password) {
      from = std::max(from, j);
      continue;
    }
    spans.push_back({password, last_at});
    from = last_at;
  }
  return spans;
}

std::vector<TextSpan> mysql_password_options(std::string_view text) {
  std::vector<TextSpan> spans;
  for_each_line_with(text, {"mysql", "mariadb"}, [&](std::size_t from, std::size_t to) {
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

std::vector<TextSpan> command_line_passwords(std::string_view text) {
  enum class Program { other, registry_client, mongo_tool, sshpass, redis_cli, aws };
  auto program_of = [](std::string_view name) {
    for (std::string_view p : {"docker", "podman", "nerdctl", "buildah", "helm", "oras"}) {
      if (name == p) return Program::registry_client;
    }
    if (name.starts_with("mongo")) return Program::mongo_tool;
    if (name == "sshpass") return Program::sshpass;
    if (name == "redis-cli") return Program::redis_cli;
    if (name == "aws") return Program::aws;
    return Program::other;
  };
  std::vector<TextSpan> spans;
  for_each_line_with(text, {"--", "login", "mongo", "sshpass", "redis-cli", "configure"},
                     [&](std::size_t from, std::size_t to) {
                       Program program = Program::other;
                       bool login = false;
                       bool configure_set = false;
                       bool program_next = false;
                       bool value_next = false;
                       for_each_word(text, from, to, [&](const Word& w, bool first) {
                         const std::string_view word = text.substr(w.start, w.end - w.start);
                         if (first || program_next) {
                           // "sudo docker login ..." names its program second.
                           program_next = word == "sudo";
                           program = program_of(program_name(word));
                           login = false;
                           configure_set = false;
                           value_next = false;
                           return;
                         }
                         if (value_next) {
                           value_next = false;
                           if (!word.starts_with('-')) {
                             if (auto value = option_value(text, w.start, w.end)) spans.push_back(*value);
                           }
                           return;
                         }
                         if (word.starts_with("--")) {
                           // --password VALUE; "--password=VALUE" is an assignment of its own.
                           value_next = word.find('=') == NONE && credential_name(word.substr(2)).credential;
                           return;
                         }
                         if (word == "login") {
                           login = true;
                           return;
                         }
                         // aws configure set aws_secret_access_key VALUE
                         if (program == Program::aws) {
                           if (word == "set") configure_set = true;
                           value_next = configure_set && credential_name(word).credential;
                           return;
                         }
                         std::string_view option;
                         if ((program == Program::registry_client && login) || program == Program::mongo_tool ||
                             program == Program::sshpass) {
                           option = "-p";
                         } else if (program == Program::redis_cli) {
                           option = "-a";
                         }
                         if (option.empty() || !word.starts_with(option)) return;
                         if (word.size() == option.size()) {
                           value_next = true;
                         } else if (program == Program::sshpass || program == Program::redis_cli) {
                           if (auto value = option_value(text, w.start + option.size(), w.end)) spans.push_back(*value);
                         }
                       });
                     });
  return spans;
}

std::vector<TextSpan> curl_user_passwords(std::string_view text) {
  std::vector<TextSpan> spans;

  auto password_of = [&](std::size_t pos, std::size_t end) {
    auto value = option_value(text, pos, end);
    if (!value) return;
    const std::size_t colon = text.substr(value->start, value->end - value->start).find(':');
    if (colon == NONE) return;
    if (auto password = option_value(text, value->start + colon + 1, value->end)) spans.push_back(*password);
  };
  for_each_line_with(text, {"curl"}, [&](std::size_t from, std::size_t to) {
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
