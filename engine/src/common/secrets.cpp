#include "common/secrets.h"

#include <array>

#include "common/regex.h"

namespace mnera {
namespace {

// A word starts where no word character (Unicode letter or digit, or "_") precedes; a run
// ends at a word end when its last character is a word character and the next one is not.
constexpr std::string_view WORD_START = R"((?<!\w))";
constexpr std::string_view WORD_END = R"((?<=\w)(?!\w))";

// Name (any case), separator and optional opening quote of an assignment, kept as group 1;
// the value runs to the next quote or white space.
std::string assignment(std::string_view name) {
  return std::string(WORD_START) + "((?i:" + std::string(name) + R"()\s*[:=]\s*["']?)[^'"\s]+)";
}

struct SecretPattern {
  Regex regex;
  std::string_view replacement;
};

// Applied in this order, each to the output of the ones before.
const std::array<SecretPattern, 14>& secret_patterns() {
  static const std::array<SecretPattern, 14> patterns{{
      // Vendor secret keys: the "sk-" prefix is matched as written (lower case only).
      {Regex(std::string(WORD_START) + "sk-[A-Za-z0-9_-]{8,}" + std::string(WORD_END)),
       "[REDACTED]"},
      {Regex(std::string(WORD_START) + R"(((?i:bearer)\s+)[A-Za-z0-9._-]{8,})" +
             std::string(WORD_END)),
       "$1[REDACTED]"},
      {Regex(assignment("api[_-]?key")), "$1[REDACTED]"},
      {Regex(assignment("token")), "$1[REDACTED]"},
      {Regex(assignment("password")), "$1[REDACTED]"},
      // Credentials whose own format is distinctive enough to redact wherever they stand.
      // AWS access key ids (long-term and temporary).
      {Regex(std::string(WORD_START) + "(?:AKIA|ASIA)[A-Z0-9]{16}" + std::string(WORD_END)), "[REDACTED]"},
      // GitHub tokens: personal, OAuth, server, user-to-server and fine-grained personal ones.
      {Regex(std::string(WORD_START) + "(?:gh[posu]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,})" +
             std::string(WORD_END)),
       "[REDACTED]"},
      // Private key blocks through their END line (or the end of the text when it is cut off).
      {Regex(R"(-----BEGIN ([A-Z0-9]+ )*PRIVATE KEY-----[\s\S]*?(?:-----END ([A-Z0-9]+ )*PRIVATE KEY-----|\z))"),
       "[REDACTED]"},
      // Slack tokens (bot, user, app-level, refresh and the like).
      {Regex(std::string(WORD_START) + "xox[a-z]-[A-Za-z0-9-]{10,}" + std::string(WORD_END)), "[REDACTED]"},
      // The password of a database or broker connection URL (scheme://user:password@host); the
      // rest of the URL stays. The password runs to the last "@" before the path.
      {Regex(std::string(WORD_START) +
             R"(((?i:postgres(?:ql)?|mysql|mongodb(?:\+srv)?|rediss?|amqps?)://[^\s:@/?#]*:)[^\s/?#]+(?=@))"),
       "$1[REDACTED]"},
      // Stripe secret and restricted keys, live and test.
      {Regex(std::string(WORD_START) + "[rs]k_(?:live|test)_[A-Za-z0-9]{10,}" + std::string(WORD_END)), "[REDACTED]"},
      // Vault service and batch tokens.
      {Regex(std::string(WORD_START) + R"(hv[sb]\.[A-Za-z0-9_-]{20,})" + std::string(WORD_END)), "[REDACTED]"},
      // Google API keys: "AIza" and 35 key characters.
      {Regex(std::string(WORD_START) + "AIza[A-Za-z0-9_-]{35}(?![A-Za-z0-9_-])"), "[REDACTED]"},
      // Assignments to any name that holds "secret", the whole name taken however it is joined by
      // "_" or "-" (client_secret, aws_secret_access_key, CLIENT-SECRET). The name is taken whole
      // and never given back, so a long run of name characters costs one pass.
      {Regex(R"((?<![\w-])((?=[\w-]*?(?i:secret))[\w-]++\s*[:=]\s*["']?)[^'"\s]+)"), "$1[REDACTED]"},
  }};
  return patterns;
}

}  // namespace

std::pair<std::string, std::size_t> redact_sensitive_content_with_count(std::string_view content) {
  std::string text(content);
  std::size_t total = 0;
  for (const SecretPattern& pattern : secret_patterns()) {
    std::size_t count = 0;
    std::string replaced = pattern.regex.replace_all(text, pattern.replacement, &count);
    if (count > 0) text = std::move(replaced);
    total += count;
  }
  return {std::move(text), total};
}

std::pair<std::string, bool> redact_sensitive_content(std::string_view content) {
  auto [text, count] = redact_sensitive_content_with_count(content);
  return {std::move(text), count > 0};
}

}  // namespace mnera
