#include "common/secrets.h"

#include <array>
#include <optional>
#include <vector>

#include "common/regex.h"
#include "common/secret_scans.h"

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

// A scan whose spans each become one marker.
using SecretScan = std::vector<TextSpan> (*)(std::string_view);

// One rule: a pattern whose matches become `replacement`, or a scan.
struct SecretRule {
  SecretRule(Regex pattern, std::string_view with) : regex(std::move(pattern)), replacement(with) {}
  SecretRule(SecretScan found) : scan(found) {}

  std::optional<Regex> regex;
  std::string_view replacement;
  SecretScan scan = nullptr;
};

// Applied in this order, each to the output of the ones before.
const std::array<SecretRule, 14>& secret_rules() {
  static const std::array<SecretRule, 14> rules{{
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
      private_key_blocks,
      // Slack tokens (bot, user, app-level, refresh and the like).
      {Regex(std::string(WORD_START) + "xox[a-z]-[A-Za-z0-9-]{10,}" + std::string(WORD_END)), "[REDACTED]"},
      // The password of a URL of any scheme (scheme://user:password@host); the rest of the URL
      // stays. The scheme starts where no scheme character precedes, and the password runs to the
      // last "@" before the path.
      {Regex(R"(((?<![\w+.-])[A-Za-z][A-Za-z0-9+.-]*+://[^\s:@/?#]*+:)[^\s/?#]+(?=@))"), "$1[REDACTED]"},
      // Stripe secret and restricted keys, live and test.
      {Regex(std::string(WORD_START) + "[rs]k_(?:live|test)_[A-Za-z0-9]{10,}" + std::string(WORD_END)), "[REDACTED]"},
      // Vault service and batch tokens.
      {Regex(std::string(WORD_START) + R"(hv[sb]\.[A-Za-z0-9_-]{20,})" + std::string(WORD_END)), "[REDACTED]"},
      // Google API keys: "AIza" and 35 key characters.
      {Regex(std::string(WORD_START) + "AIza[A-Za-z0-9_-]{35}(?![A-Za-z0-9_-])"), "[REDACTED]"},
      // Values assigned to names that hold "secret" (client_secret, aws_secret_access_key), and to
      // credential names written in quotes, as in JSON ("api_key": "...").
      credential_values,
  }};
  return rules;
}

// Replaces each of the spans (in order, without overlaps) by the marker.
std::string replace_spans(std::string_view text, const std::vector<TextSpan>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const TextSpan& span : spans) {
    out.append(text.substr(copied, span.start - copied));
    out.append(REDACTION_MARKER);
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

// Applies the rule to `text` and answers the number of replacements.
std::size_t apply(const SecretRule& rule, std::string& text) {
  if (rule.scan) {
    std::vector<TextSpan> spans = rule.scan(text);
    if (!spans.empty()) text = replace_spans(text, spans);
    return spans.size();
  }
  std::size_t count = 0;
  std::string replaced = rule.regex->replace_all(text, rule.replacement, &count);
  if (count > 0) text = std::move(replaced);
  return count;
}

}  // namespace

std::pair<std::string, std::size_t> redact_sensitive_content_with_count(std::string_view content) {
  std::string text(content);
  std::size_t total = 0;
  for (const SecretRule& rule : secret_rules()) total += apply(rule, text);
  return {std::move(text), total};
}

std::pair<std::string, bool> redact_sensitive_content(std::string_view content) {
  auto [text, count] = redact_sensitive_content_with_count(content);
  return {std::move(text), count > 0};
}

}  // namespace mnera
