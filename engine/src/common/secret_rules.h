// The rules behind secret redaction. Two lists, applied in this order, each rule to the output of
// the ones before:
// - the five standard patterns (vendor "sk-" keys, Bearer tokens, api-key, token and password
//   assignments), whose behaviour is fixed, what they do to ordinary code included;
// - this project's own rules, one table: each rule's name, what it matches, the public
//   documentation of the format it follows, samples it must redact and near misses it must leave.
//   The tests run every row of that table.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.h"
#include "common/secret_scans.h"

namespace mnera {

// A scan whose spans each become one marker.
using SecretScan = std::vector<TextSpan> (*)(std::string_view);

// A text and what redaction makes of it.
struct SecretSample {
  std::string_view text;
  std::string_view redacted;
};

// One rule: a pattern whose matches become `replacement` ("$1" keeps group 1), or a scan.
struct SecretRule {
  SecretRule(std::string_view rule_name, std::string_view what, std::string_view docs, std::string_view expression,
             std::string_view with, std::vector<SecretSample> redacts, std::vector<std::string_view> keeps,
             std::vector<std::string_view> openings = {});
  SecretRule(std::string_view rule_name, std::string_view what, std::string_view docs, SecretScan found,
             std::vector<SecretSample> redacts, std::vector<std::string_view> keeps);

  std::string_view name;
  // What the rule matches, in words.
  std::string_view matches;
  // The public documentation of the format (the vendor's own pages, or the standard).
  std::string_view documentation;
  // The rule's regular expression as written (empty for a scan), and compiled.
  std::string_view pattern;
  std::optional<Regex> regex;
  std::string_view replacement;
  // When given: every match starts with one of these texts, at a word start. The pattern is then
  // tried only there (a pattern that starts with many ordinary letters costs far less so).
  std::vector<std::string_view> prefixes;
  // Per first byte, the range of `prefixes` (sorted by their first byte) that start with it.
  std::array<std::pair<std::uint8_t, std::uint8_t>, 256> prefixes_by_start{};
  SecretScan scan = nullptr;
  // Texts the rule must redact, and what they become.
  std::vector<SecretSample> samples;
  // Texts that look alike but must stay as they are.
  std::vector<std::string_view> near_misses;
};

// The bound on the steps of each rule's pattern (counted as Regex counts them) per byte of text,
// and a fixed allowance for short texts: every pattern is linear in its text.
inline constexpr std::size_t SECRET_PATTERN_STEPS_PER_BYTE = 64;
inline constexpr std::size_t SECRET_PATTERN_STEPS_ALLOWANCE = 4096;

// The five standard patterns, in their order.
std::span<const SecretRule> standard_secret_patterns();

// This project's own rules, in their order.
std::span<const SecretRule> project_secret_rules();

// Applies the rule to `text` and answers the number of replacements.
std::size_t apply_secret_rule(const SecretRule& rule, std::string& text);

// Applies the rules in order; answers the text and the number of replacements.
std::pair<std::string, std::size_t> apply_secret_rules(std::span<const SecretRule> rules, std::string_view text);

}  // namespace mnera
