#include "common/secrets.h"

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

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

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
      {"private key near miss of 700 KB", "-----BEGIN " + repeated("A ", 350000) + "X",
       "-----BEGIN " + repeated("A ", 350000) + "X", 0},
      {"private key label of words", "-----BEGIN ENCRYPTED RSA PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\nafter",
       "[REDACTED]\nafter", 1},
      {"public key kept", "-----BEGIN PUBLIC KEY-----\nMIIBIj\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIBIj\n-----END PUBLIC KEY-----", 0},
      {"slack bot token", "SLACK=xoxb-1234567890-abcdefghij", "SLACK=[REDACTED]", 1},
      {"slack user token", "xoxp-12345-67890-abcdef", "[REDACTED]", 1},
      {"slack prefix alone", "xoxb-123", "xoxb-123", 0},
      // Passwords inside connection URLs: only the password goes.
      {"postgresql url password", "DATABASE_URL=postgresql://user:S3cr3t@db.internal:5432/app",
       "DATABASE_URL=postgresql://user:[REDACTED]@db.internal:5432/app", 1},
      {"url schemes", "postgres://a:p1@h mysql://b:p2@h mongodb://c:p3@h mongodb+srv://d:p4@cluster0.example.net/x "
                      "redis://:p5@h:6379/0 amqp://guest:p6@rabbit/vhost",
       "postgres://a:[REDACTED]@h mysql://b:[REDACTED]@h mongodb://c:[REDACTED]@h "
       "mongodb+srv://d:[REDACTED]@cluster0.example.net/x redis://:[REDACTED]@h:6379/0 "
       "amqp://guest:[REDACTED]@rabbit/vhost",
       6},
      {"url password holding an at sign", "postgresql://user:p@ss:w0rd@host/db", "postgresql://user:[REDACTED]@host/db",
       1},
      {"url scheme in capitals", "POSTGRESQL://user:S3cr3t@host", "POSTGRESQL://user:[REDACTED]@host", 1},
      {"url without password", "postgresql://user@host/db and redis://host:6379/0",
       "postgresql://user@host/db and redis://host:6379/0", 0},
      {"url port is no password", "postgresql://host:5432/db?user=a@b", "postgresql://host:5432/db?user=a@b", 0},
      {"url of any scheme", "git clone https://deploy:Pw9xQ2vL7mK3@git.internal/app.git",
       "git clone https://deploy:[REDACTED]@git.internal/app.git", 1},
      {"url schemes beyond databases", "ssh://git:pw1@host:22/r ftp://u:pw2@files xpostgres://user:pw3@host",
       "ssh://git:[REDACTED]@host:22/r ftp://u:[REDACTED]@files xpostgres://user:[REDACTED]@host", 3},
      {"url with a port and an at sign in the path", "https://example.com:8443/users/@me",
       "https://example.com:8443/users/@me", 0},
      // Stripe keys.
      {"stripe live secret key", "STRIPE_KEY=sk_live_4eC39HqLyjWDarjtT1zdp7dc",
       "STRIPE_KEY=[REDACTED]", 1},
      {"stripe restricted and test keys", "rk_live_51HxYzAbCdEfGhIjKl and sk_test_4eC39HqLyjWDarjtT1zdp7dc",
       "[REDACTED] and [REDACTED]", 2},
      {"stripe publishable key kept", "pk_live_4eC39HqLyjWDarjtT1zdp7dc", "pk_live_4eC39HqLyjWDarjtT1zdp7dc", 0},
      {"stripe prefix alone", "sk_live_ and sk_test_abc", "sk_live_ and sk_test_abc", 0},
      {"stripe key inside word", "mysk_live_4eC39HqLyjWDarjtT1zdp7dc", "mysk_live_4eC39HqLyjWDarjtT1zdp7dc", 0},
      // Vault tokens.
      {"vault service token", "VAULT_TOKEN=hvs.CAESIJlU0Kq3rNxVWaTZlf3eFnmSRbcLsYY3Fz0qIRZ3rHXZGh4KHGh2cy5",
       "VAULT_TOKEN=[REDACTED]", 1},
      {"vault batch token", "use hvb.AAAAAQKHeqxmAVw4mF2AelqHmkTWOdfBhPb7 now", "use [REDACTED] now", 1},
      {"vault prefix alone", "hvs. and hvb.short", "hvs. and hvb.short", 0},
      // Google API keys: "AIza" and 35 characters.
      {"google api key", "key=AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY&x",
       "key=[REDACTED]&x", 1},
      {"google api key too short", "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBW", "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBW",
       0},
      {"google api key too long", "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWYZ", "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWYZ",
       0},
      // Assignments whose name holds "secret", joined to other words by "_" or "-".
      {"client secret", "client_secret=9f8e7d6c5b4a", "client_secret=[REDACTED]", 1},
      {"aws secret access key", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\nregion = eu",
       "aws_secret_access_key = [REDACTED]\nregion = eu", 1},
      {"secret names in capitals and hyphens", "CLIENT-SECRET: 'abc' JWT_SECRET_KEY=\"xyz\" Secret=s1",
       "CLIENT-SECRET: '[REDACTED]' JWT_SECRET_KEY=\"[REDACTED]\" Secret=[REDACTED]", 3},
      {"secret without assignment", "the client_secret is rotated monthly", "the client_secret is rotated monthly", 0},
      {"secret name inside other text", "x.client_secret=abc", "x.client_secret=[REDACTED]", 1},
      {"secret names in camel case and with key words", "clientSecret: abc secretAccessKey=def SECRET_KEY_BASE=ghi",
       "clientSecret: [REDACTED] secretAccessKey=[REDACTED] SECRET_KEY_BASE=[REDACTED]", 3},
      {"secret assigned with := or =>", "clientSecret := \"abc\"; 'client_secret' => 'def'",
       "clientSecret := \"[REDACTED]\"; 'client_secret' => '[REDACTED]'", 2},
      {"secret value that is a quoted number", "client_secret = \"1234\"", "client_secret = \"[REDACTED]\"", 1},
      {"secret value that only starts like a number", "client_secret=12ab", "client_secret=[REDACTED]", 1},
      // Ordinary code around names that hold "secret" stays as written.
      {"secret length number", "secret_length = 32", "secret_length = 32", 0},
      {"secret byte bound", "MAX_SECRET_BYTES=64", "MAX_SECRET_BYTES=64", 0},
      {"secret flag false", "is_secret: false", "is_secret: false", 0},
      {"secret flag true", "use_secret=True", "use_secret=True", 0},
      {"secret name of a stored secret", "secretName: db-creds", "secretName: db-creds", 0},
      {"secret id compared", "x.secret_id == 3", "x.secret_id == 3", 0},
      {"secret compared", "if client_secret == expected: ok; client_secret === b; c_secret =~ /x/",
       "if client_secret == expected: ok; client_secret === b; c_secret =~ /x/", 0},
      {"secret scope operator", "auth::client_secret::get()", "auth::client_secret::get()", 0},
      {"secret numbers and literals", "client_secret = -1.5e3, app_secret: null; api_secret=None) jwt_secret: 0,",
       "client_secret = -1.5e3, app_secret: null; api_secret=None) jwt_secret: 0,", 0},
      {"secret test on its own line", "if client_secret:\n    return cached", "if client_secret:\n    return cached", 0},
      {"secretary is no secret", "secretary = Jane", "secretary = Jane", 0},
      // Credential names in quotes, as JSON and dictionaries write them.
      {"json client secret", "{\"client_secret\": \"q8Zr4LmP2wXv9TkB\"}", "{\"client_secret\": \"[REDACTED]\"}", 1},
      {"json api key password token", "{\"api_key\": \"k1\", \"password\":\"p1\", \"token\" : \"t1\"}",
       "{\"api_key\": \"[REDACTED]\", \"password\":\"[REDACTED]\", \"token\" : \"[REDACTED]\"}", 3},
      {"json value with blanks and an escaped quote", "{\"password\": \"correct \\\"horse\\\" staple\", \"user\": \"bob\"}",
       "{\"password\": \"[REDACTED]\", \"user\": \"bob\"}", 1},
      {"dictionary in single quotes", "{'API-KEY': 'abc', 'my-token': 'def'}", "{'API-KEY': '[REDACTED]', 'my-token': '[REDACTED]'}",
       2},
      {"json value without closing quote", "{\"password\": \"abc def\n}", "{\"password\": \"[REDACTED] def\n}", 1},
      {"json names that are no credential names", "{\"tokens\": \"a\", \"my_token\": \"b\", \"password\": \"\", \"secrets\": \"c\"}",
       "{\"tokens\": \"a\", \"my_token\": \"b\", \"password\": \"\", \"secrets\": \"c\"}", 0},
      {"json token that is a number or null", "{\"token\": 42, \"password\": null}", "{\"token\": 42, \"password\": null}", 0},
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
      "=", ":", "'", "\"", "abcdefgh", "1234", ".", "é", "x", "[REDACTED]", ";", "\u00a0",
      "secret", "client_secret", "\\", "==", "https://u:", "@h", "true"};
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
        std::string(1 << 20, 'a'), "password=" + std::string(1 << 20, '"'), repeated("secret", 1 << 17),
        repeated("client_secret ", 1 << 16), "postgresql://u:" + std::string(1 << 20, 'p'),
        repeated("redis://:", 1 << 17), repeated("a+", 1 << 19), repeated("a=", 1 << 19),
        repeated("client_secret == 1 ", 1 << 16), repeated("\"secret\": 1, ", 1 << 16),
        "client_secret:" + std::string(1 << 20, ' '), repeated("-----BEGIN A ", 1 << 16),
        "-----BEGIN " + repeated("A ", 1 << 23), "Bearer " + std::string(12u << 20, '.'),
        "https://u:" + std::string(12u << 20, 'p')}) {
    auto [same, none] = redact_sensitive_content_with_count(near_miss);
    EXPECT_EQ(none, 0u);
    EXPECT_TRUE(same == near_miss);
  }
  // A private key block cut off after a long run of near-miss END lines runs to the end of the text.
  auto [block, blocks] = redact_sensitive_content_with_count("-----BEGIN RSA PRIVATE KEY-----\n" +
                                                             repeated("-----END A ", 1 << 20) + "X");
  EXPECT_EQ(block, "[REDACTED]");
  EXPECT_EQ(blocks, 1u);
  // One value of a megabyte becomes one marker.
  auto [one, n] = redact_sensitive_content_with_count("token=" + std::string(1 << 20, 'v'));
  EXPECT_EQ(one, "token=[REDACTED]");
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace mnera
