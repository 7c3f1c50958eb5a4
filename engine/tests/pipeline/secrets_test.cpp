#include "pipeline/secrets.h"

#include <gtest/gtest.h>

#include <random>

namespace mnera {
namespace {

struct RedactionCase {
  const char* name;
  std::string input;
  std::string expected;
  std::size_t count;
};

const std::vector<RedactionCase>& redaction_cases() {
  static const std::vector<RedactionCase> cases = {
      {"plain text", "Deploy the service on port 8080 with the staging config.",
       "Deploy the service on port 8080 with the staging config.", 0},
      {"empty", "", "", 0},
      // Bearer tokens.
      {"bearer header", "Authorization: Bearer abcdefgh12345",
       "Authorization: Bearer [REDACTED]", 1},
      {"bearer 8 chars", "Bearer abcdefgh", "Bearer [REDACTED]", 1},
      {"bearer 7 chars", "Authorization: Bearer abc1234", "Authorization: Bearer abc1234", 0},
      {"bearer lower case", "bearer abcdefgh1", "bearer [REDACTED]", 1},
      {"bearer mixed case kept", "BeArEr abc.def-ghi_jk", "BeArEr [REDACTED]", 1},
      {"bearer trailing dot stays", "Bearer abcdefgh.", "Bearer [REDACTED].", 1},
      {"bearer short after cut back", "Bearer abcdefg..", "Bearer abcdefg..", 0},
      {"bearer line break", "Bearer\nabcdefghij", "Bearer\n[REDACTED]", 1},
      {"bearer unicode space", "Bearer\u00a0\u2003abcdefghij", "Bearer\u00a0\u2003[REDACTED]", 1},
      {"bearer inside word", "xBearer abcdefghij", "xBearer abcdefghij", 0},
      {"bearer followed by letter", "Bearer abcdefghé", "Bearer abcdefghé", 0},
      // Vendor keys.
      {"vendor key", "key is sk-abcdefghijkl here", "key is [REDACTED] here", 1},
      {"vendor key trailing hyphen", "sk-abcdefgh-", "[REDACTED]-", 1},
      {"vendor key short after cut back", "sk-abcdefg-", "sk-abcdefg-", 0},
      {"vendor key upper case prefix", "SK-abcdefghijkl", "SK-abcdefghijkl", 0},
      {"vendor key inside word", "ask-abcdefghijkl", "ask-abcdefghijkl", 0},
      {"vendor key after unicode letter", "ésk-abcdefghijkl", "ésk-abcdefghijkl", 0},
      {"vendor key before unicode letter", "sk-abcdefghijklé", "sk-abcdefghijklé", 0},
      {"vendor key after punctuation", "(sk-abc_def-ghij)", "([REDACTED])", 1},
      {"vendor key as bearer value", "Authorization: Bearer sk-abcdefghijkl",
       "Authorization: Bearer [REDACTED]", 1},
      // Assignments.
      {"api key capitals hyphen quoted", "API-KEY : \"s3cr3t-value\" # prod",
       "API-KEY : \"[REDACTED]\" # prod", 1},
      {"api key no separator", "APIKEY=abc", "APIKEY=[REDACTED]", 1},
      {"api key single quote", "api_key='abc' rest", "api_key='[REDACTED]' rest", 1},
      {"api key blank between words", "api key=abc", "api key=abc", 0},
      {"token joined by underscore", "my_token=abc", "my_token=abc", 0},
      {"api key joined by underscore", "my_api_key=abc", "my_api_key=abc", 0},
      {"token joined by hyphen", "my-token=abc", "my-token=[REDACTED]", 1},
      {"api key joined by hyphen", "my-api-key=abc", "my-api-key=[REDACTED]", 1},
      {"token capital", "Token:abc", "Token:[REDACTED]", 1},
      {"tokens is no token", "tokens=abc", "tokens=abc", 0},
      {"token quoted with blank", "token = \"abc def\"", "token = \"[REDACTED] def\"", 1},
      {"token without value", "token=", "token=", 0},
      {"token empty quotes", "token=\"\"", "token=\"\"", 0},
      {"password then more words", "password=hunter2 and more", "password=[REDACTED] and more",
       1},
      {"password semicolon run", "password=hunter2;echo done next",
       "password=[REDACTED] done next",
       1},
      {"password tab", "Password:\thunter2", "Password:\t[REDACTED]", 1},
      {"password crlf", "password=abc\r\nnext", "password=[REDACTED]\r\nnext", 1},
      {"two passwords", "password=a password=b", "password=[REDACTED] password=[REDACTED]", 2},
      {"password unicode value", "password=пароль日本 ok", "password=[REDACTED] ok", 1},
      // Values that two patterns match are counted twice but carry one marker.
      {"vendor key as token value", "token=sk-abcdefghijkl", "token=[REDACTED]", 2},
      {"vendor key as api key value", "api_key: sk-abcdefghijkl", "api_key: [REDACTED]", 2},
      {"mixed line", "curl -H 'Authorization: Bearer abc.def.ghi' -d password=pw1 -u sk-12345678",
       "curl -H 'Authorization: Bearer [REDACTED]' -d password=[REDACTED] -u [REDACTED]", 3},
      // Credentials caught by their own format.
      {"aws access key id", "aws_access_key_id = AKIAIOSFODNN7EXAMPLE in the file",
       "aws_access_key_id = [REDACTED] in the file", 1},
      {"aws temporary key id", "ASIAABCDEFGHIJKLMNOP", "[REDACTED]", 1},
      {"aws key id too short", "AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL", 0},
      {"aws key id inside word", "XAKIAIOSFODNN7EXAMPLE", "XAKIAIOSFODNN7EXAMPLE", 0},
      {"github token after underscore name", "GITHUB_TOKEN=ghp_" + std::string(36, 'a'),
       "GITHUB_TOKEN=[REDACTED]", 1},
      {"github oauth server user tokens", "gho_" + std::string(36, 'b') + " ghs_" + std::string(36, 'c') + " ghu_" +
                                              std::string(36, 'd'),
       "[REDACTED] [REDACTED] [REDACTED]", 3},
      {"github fine-grained token", "use github_pat_11ABCDEFG0_" + std::string(59, 'x') + " now",
       "use [REDACTED] now", 1},
      {"github prefix alone", "ghp_short and gho_ are prefixes", "ghp_short and gho_ are prefixes", 0},
      {"github token as token value", "token=ghp_" + std::string(36, 'e'), "token=[REDACTED]", 1},
      {"private key block", "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAAAA==\n-----END RSA PRIVATE KEY-----\ndone",
       "key:\n[REDACTED]\ndone", 1},
      {"openssh private key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----",
       "[REDACTED]", 1},
      {"private key cut off", "-----BEGIN PRIVATE KEY-----\nMIIEvQ\nmore", "[REDACTED]", 1},
      {"public key kept", "-----BEGIN PUBLIC KEY-----\nMIIBIj\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIBIj\n-----END PUBLIC KEY-----", 0},
      {"slack bot token", "SLACK=xoxb-1234567890-abcdefghij", "SLACK=[REDACTED]", 1},
      {"slack user token", "xoxp-12345-67890-abcdef", "[REDACTED]", 1},
      {"slack prefix alone", "xoxb-123", "xoxb-123", 0},
  };
  return cases;
}

TEST(SecretRedaction, Table) {
  for (const RedactionCase& c : redaction_cases()) {
    auto [text, count] = redact_sensitive_content_with_count(c.input);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    auto [flag_text, flag] = redact_sensitive_content(c.input);
    EXPECT_EQ(flag_text, c.expected) << c.name;
    EXPECT_EQ(flag, c.count > 0) << c.name;
  }
}

TEST(SecretRedaction, RedactingRedactedTextChangesNothing) {
  for (const RedactionCase& c : redaction_cases()) {
    std::string once = redact_sensitive_content_with_count(c.input).first;
    EXPECT_EQ(redact_sensitive_content_with_count(once).first, once) << c.name;
  }
  // Random texts assembled from the pieces the patterns care about.
  const std::vector<std::string> pieces = {
      "sk-", "Bearer", "bearer", " ", "\n", "\t", "api", "_", "-", "key", "token", "password",
      "=", ":", "'", "\"", "abcdefgh", "1234", ".", "é", "x", "[REDACTED]", ";", "\u00a0"};
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  for (int i = 0; i < 5000; ++i) {
    std::string input;
    for (int n = length(rng); n > 0; --n) input += pieces[pick(rng)];
    std::string once = redact_sensitive_content_with_count(input).first;
    ASSERT_EQ(redact_sensitive_content_with_count(once).first, once) << "input: " << input;
  }
}

TEST(SecretRedaction, MegabyteInput) {
  std::string line = "INFO request ok user=alice Authorization: Bearer abcdefgh12345 password=pw\n";
  std::string redacted_line = "INFO request ok user=alice Authorization: Bearer [REDACTED] "
                              "password=[REDACTED]\n";
  std::string input;
  std::string expected;
  std::size_t lines = 0;
  while (input.size() < 1024 * 1024) {
    input += line;
    expected += redacted_line;
    ++lines;
  }
  auto [text, count] = redact_sensitive_content_with_count(input);
  EXPECT_EQ(count, 2 * lines);
  EXPECT_TRUE(text == expected);

  // Long runs that almost match must neither fail nor match.
  const std::string mb(1024 * 1024, '-');
  for (const std::string& near_miss :
       {"sk-" + mb, "Bearer " + std::string(1024 * 1024, '.'), "api_key" + std::string(1 << 20, ' '),
        std::string(1 << 20, 'a'), "password=" + std::string(1 << 20, '"')}) {
    auto [same, none] = redact_sensitive_content_with_count(near_miss);
    EXPECT_EQ(none, 0u);
    EXPECT_TRUE(same == near_miss);
  }
  // One value of a megabyte becomes one marker.
  auto [one, n] = redact_sensitive_content_with_count("token=" + std::string(1 << 20, 'v'));
  EXPECT_EQ(one, "token=[REDACTED]");
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace mnera
