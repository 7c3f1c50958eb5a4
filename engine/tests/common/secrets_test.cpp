#include "common/secrets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "common/regex.h"
#include "common/secret_rules.h"
#include "common/secret_samples.h"
#include "common/secret_scans.h"
#include "support/test_support.h"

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

// The five standard patterns alone, what they do to ordinary code included.
const std::vector<RedactionCase>& standard_cases() {
  static const std::vector<RedactionCase> cases = {
      {"plain text", "Deploy the service on port 8080 with the staging config.",
       "Deploy the service on port 8080 with the staging config.", 0},
      {"empty", "", "", 0},
      // Bearer tokens.
      {"bearer header", "Authorization: Bearer abcdefgh12345", "Authorization: Bearer [REDACTED]", 1},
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
      {"vendor key as bearer value", "Authorization: Bearer sk-abcdefghijkl", "Authorization: Bearer [REDACTED]", 1},
      // Assignments.
      {"api key capitals hyphen quoted", "API-KEY : \"s3cr3t-value\" # prod", "API-KEY : \"[REDACTED]\" # prod", 1},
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
      {"password then more words", "password=hunter2 and more", "password=[REDACTED] and more", 1},
      {"password semicolon run", "password=hunter2;echo done next", "password=[REDACTED] done next", 1},
      {"password tab", "Password:\thunter2", "Password:\t[REDACTED]", 1},
      {"password crlf", "password=abc\r\nnext", "password=[REDACTED]\r\nnext", 1},
      {"two passwords", "password=a password=b", "password=[REDACTED] password=[REDACTED]", 2},
      {"password unicode value", "password=пароль日本 ok", "password=[REDACTED] ok", 1},
      // What they do to code stays as it always was.
      {"password read from the environment", "password = os.environ[\"DB_PASSWORD\"]",
       "password = [REDACTED]\"DB_PASSWORD\"]", 1},
      {"token passed on", "Client(token=token)", "Client(token=[REDACTED]", 1},
      {"credential names joined by underscores", "DB_PASSWORD=hunter2 GITHUB_TOKEN=abc SECRET_KEY=1",
       "DB_PASSWORD=hunter2 GITHUB_TOKEN=abc SECRET_KEY=1", 0},
      // Values that two patterns match are counted twice but carry one marker.
      {"vendor key as token value", "token=sk-abcdefghijkl", "token=[REDACTED]", 2},
      {"vendor key as api key value", "api_key: sk-abcdefghijkl", "api_key: [REDACTED]", 2},
      {"mixed line", "curl -H 'Authorization: Bearer abc.def.ghi' -d password=pw1 -u sk-12345678",
       "curl -H 'Authorization: Bearer [REDACTED]' -d password=[REDACTED] -u [REDACTED]", 3},
  };
  return cases;
}

TEST(SecretRedaction, StandardPatternsKeepTheirBehaviour) {
  for (const RedactionCase& c : standard_cases()) {
    auto [text, count] = apply_secret_rules(standard_secret_patterns(), c.input);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
  }
}

// Every row of the project's own table: its documentation, each sample redacted by the rule
// itself (and by the whole table), each near miss left alone by the rule and by the whole table.
TEST(SecretRedaction, ProjectRuleTable) {
  const auto rules = project_secret_rules();
  ASSERT_FALSE(rules.empty());
  for (const SecretRule& rule : rules) {
    SCOPED_TRACE(std::string(rule.name));
    EXPECT_FALSE(rule.matches.empty());
    EXPECT_TRUE(rule.documentation.starts_with("https://")) << rule.documentation;
    EXPECT_FALSE(rule.samples.empty());
    EXPECT_FALSE(rule.near_misses.empty());
    for (const SecretSample& sample : rule.samples) {
      std::string alone(sample.text);
      EXPECT_GT(apply_secret_rule(rule, alone), 0u) << sample.text;
      EXPECT_EQ(alone, sample.redacted) << sample.text;
      EXPECT_EQ(apply_secret_rules(rules, sample.text).first, sample.redacted) << sample.text;
    }
    for (std::string_view near_miss : rule.near_misses) {
      std::string alone(near_miss);
      EXPECT_EQ(apply_secret_rule(rule, alone), 0u) << near_miss;
      auto [text, count] = apply_secret_rules(rules, near_miss);
      EXPECT_EQ(text, near_miss);
      EXPECT_EQ(count, 0u) << near_miss;
    }
  }
}

// The standard patterns first, the project's rules on what they leave.
TEST(SecretRedaction, BothListsTogether) {
  const std::vector<RedactionCase> cases = {
      {"plain text", "Deploy on port 8080.", "Deploy on port 8080.", 0},
      {"token prefix as a token value", "token=ghp_eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "token=[REDACTED]", 1},
      {"credential name ending in a standard word", "GITHUB_TOKEN=abc123 DB_PASSWORD=hunter2 password=x",
       "GITHUB_TOKEN=[REDACTED] DB_PASSWORD=[REDACTED] password=[REDACTED]", 3},
      {"numeric secret key", "secret_key=12345678", "secret_key=[REDACTED]", 1},
      {"subscript left as written", "SECRET_KEY = os.environ[\"SECRET_KEY\"]",
       "SECRET_KEY = os.environ[\"SECRET_KEY\"]", 0},
      {"argument left as written", "Client(secret_key=secret_key, region=region)",
       "Client(secret_key=secret_key, region=region)", 0},
      {"annotation left as written", "client_secret: str", "client_secret: str", 0},
      {"awaited call left as written", "const clientSecret = await vault.read(path)",
       "const clientSecret = await vault.read(path)", 0},
      {"bearer jwt", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl",
       "Authorization: Bearer [REDACTED]", 1},
  };
  for (const RedactionCase& c : cases) {
    auto [text, count] = redact_sensitive_content_with_count(c.input);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    auto [flag_text, flag] = redact_sensitive_content(c.input);
    EXPECT_EQ(flag_text, c.expected) << c.name;
    EXPECT_EQ(flag, c.count > 0) << c.name;
  }
}

TEST(SecretRedaction, RedactingRedactedTextChangesNothing) {
  std::vector<std::string> inputs;
  for (const RedactionCase& c : standard_cases()) inputs.push_back(c.input);
  for (const SecretRule& rule : project_secret_rules()) {
    for (const SecretSample& sample : rule.samples) inputs.emplace_back(sample.text);
  }
  // A redacted number before a quoted name, and a quote inside curl's user word: a first pass must
  // not change what a second one sees.
  inputs.emplace_back("\"token\": 4\"token\": 42");
  inputs.emplace_back("curl -sSfu 'u:p\v-p'p w' db; curl -sSfu 'u:p' https://x");
  for (const std::string& input : inputs) {
    std::string once = redact_sensitive_content_with_count(input).first;
    auto [twice, count] = redact_sensitive_content_with_count(once);
    EXPECT_EQ(twice, once) << input;
  }
  // Random texts assembled from the pieces the rules care about.
  const std::vector<std::string> pieces = {"sk-",
                                           "Bearer",
                                           "bearer",
                                           " ",
                                           "\n",
                                           "\t",
                                           "api",
                                           "_",
                                           "-",
                                           "key",
                                           "token",
                                           "password",
                                           "=",
                                           ":",
                                           "'",
                                           "\"",
                                           "abcdefgh",
                                           "1234",
                                           ".",
                                           "é",
                                           "x",
                                           "[REDACTED]",
                                           ";",
                                           "\u00a0",
                                           "secret",
                                           "client_secret",
                                           "\\",
                                           "==",
                                           "https://u:",
                                           "@h",
                                           "true",
                                           "DB_PASSWORD",
                                           "mysql",
                                           " -p",
                                           "curl",
                                           " -u ",
                                           "u:p",
                                           "eyJabcdefghij",
                                           "(",
                                           "[",
                                           "$",
                                           "Basic ",
                                           "Authorization: ",
                                           "-----BEGIN PGP PRIVATE KEY BLOCK-----",
                                           "PuTTY-User-Key-File-3: ",
                                           "AccountKey=",
                                           "glpat-",
                                           "xapp-1-",
                                           "hooks.slack.com/services/",
                                           ","};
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
  std::string redacted_line = "INFO request ok user=alice Authorization: Bearer [REDACTED] password=[REDACTED]\n";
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
  for (const std::string& near_miss : {"sk-" + mb,
                                       "Bearer " + std::string(1024 * 1024, '.'),
                                       "api_key" + std::string(1 << 20, ' '),
                                       std::string(1 << 20, 'a'),
                                       "password=" + std::string(1 << 20, '"'),
                                       repeated("secret", 1 << 17),
                                       repeated("client_secret ", 1 << 16),
                                       "postgresql://u:" + std::string(1 << 20, 'p'),
                                       repeated("redis://:", 1 << 17),
                                       repeated("a+", 1 << 19),
                                       repeated("a=", 1 << 19),
                                       repeated("client_secret == 1 ", 1 << 16),
                                       repeated("\"secret\": true, ", 1 << 16),
                                       "client_secret:" + std::string(1 << 20, ' '),
                                       repeated("-----BEGIN A ", 1 << 16),
                                       "-----BEGIN " + repeated("A ", 1 << 23),
                                       "Bearer " + std::string(12u << 20, '.'),
                                       "https://u:" + std::string(12u << 20, 'p'),
                                       repeated("glpat-short ", 1 << 16),
                                       repeated("xoxb-12 ", 1 << 16),
                                       repeated("-glpat", 1 << 17),
                                       repeated("mysql -p ", 1 << 16),
                                       repeated("curl -u x ", 1 << 16),
                                       repeated("curl '", 1 << 17),
                                       repeated("eyJ.", 1 << 18),
                                       repeated("PuTTY-User-Key-File-", 1 << 15),
                                       repeated("secret_key=f(", 1 << 16),
                                       repeated("Authorization: Basic =", 1 << 15)}) {
    auto [same, none] = redact_sensitive_content_with_count(near_miss);
    EXPECT_EQ(none, 0u) << near_miss.substr(0, 40);
    EXPECT_TRUE(same == near_miss) << near_miss.substr(0, 40);
  }
  // A private key block cut off after a long run of near-miss END lines runs to the end of the text.
  auto [block, blocks] =
      redact_sensitive_content_with_count("-----BEGIN RSA PRIVATE KEY-----\n" + repeated("-----END A ", 1 << 20) + "X");
  EXPECT_EQ(block, "[REDACTED]");
  EXPECT_EQ(blocks, 1u);
  // One value of a megabyte becomes one marker.
  auto [one, n] = redact_sensitive_content_with_count("token=" + std::string(1 << 20, 'v'));
  EXPECT_EQ(one, "token=[REDACTED]");
  EXPECT_EQ(n, 1u);
  // Many assignments on one long line each lose their value.
  auto [env, assignments] = redact_sensitive_content_with_count(repeated("DB_PASSWORD=hunter2 ", 1 << 16));
  EXPECT_TRUE(env == repeated("DB_PASSWORD=[REDACTED] ", 1 << 16));
  EXPECT_EQ(assignments, std::size_t{1} << 16);
}

// Ordinary code that reads and passes secrets, in many languages, comes back as it was from the
// project's own rules, line by line and file by file.
TEST(SecretRedaction, CodeCorpusStaysAsWritten) {
  const std::filesystem::path folder = std::filesystem::path(MNERA_SOURCE_DIR) / "engine/tests/fixtures/secret_corpus";
  std::size_t files = 0;
  std::size_t lines = 0;
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    ++files;
    EXPECT_EQ(apply_secret_rules(project_secret_rules(), text).first, text) << entry.path().filename();
    std::istringstream file_lines(text);
    for (std::string line; std::getline(file_lines, line);) {
      ++lines;
      auto [redacted, count] = apply_secret_rules(project_secret_rules(), line);
      if (count == 0 && redacted == line) {
        ++kept;
      } else {
        ADD_FAILURE() << entry.path().filename() << ": " << line << "\n  became: " << redacted;
      }
    }
  }
  EXPECT_GE(files, 10u);
  // 100% of the corpus lines pass; the figure is reported with the test's result.
  RecordProperty("corpus_lines", static_cast<int>(lines));
  RecordProperty("corpus_lines_kept", static_cast<int>(kept));
  std::printf("code corpus: %zu of %zu lines in %zu files unchanged\n", kept, lines, files);
  EXPECT_EQ(kept, lines);
  EXPECT_GT(lines, 300u);
}

// ---- Work per byte ------------------------------------------------------------------------------

// Texts built to make a scan or a pattern read the same characters again and again: for every
// form of a credential name and every separator, values that are refused (references, calls,
// types, markers, words), openings never closed (quotes, brackets, block scalars), repeated
// without a blank, with blanks and on lines of their own, with and without a closing character at
// the end.
std::vector<std::pair<std::string, std::string>> adversarial_pieces() {
  const std::vector<std::string> names = {"a_token",  "-a_token",    "\"a_token\"",  "'a_token'",       "aToken",
                                          "A_TOKEN",  "x.a_token",   "password",     "token",           "api_key",
                                          "db_pass",  "secret_key",  "clientSecret", "client-key-data", "_auth",
                                          "PASSWORD", "storage_key", "EOF_TOKEN"};
  const std::vector<std::string> separators = {":", "=", ":=", "=>", "?=", "?:", " = ", ": ", " := ", " => "};
  const std::vector<std::string> values = {
      "",          "(",      "f(",  "$X",  "${",    "{{",    "true",   "[REDACTED]", "os.environ[", "\"",
      "'",         "\"$X\"", "[",   "{",   "<",     "|",     ">",      ")",          ",",           ";",
      "a.b",       "1",      "1.",  "1e",  "str",   "str =", "str = ", "x\\",        "\\\"",        "<pad>",
      "\"<pad>\"", "EOF",    "a/b", "|\n", "\"a\\", "'\"",   ":",      "Option<",    "a b"};
  const std::vector<std::string> joiners = {"", " ", "\n", "\t", ",", "\n  "};
  std::vector<std::pair<std::string, std::string>> pieces;
  std::size_t turn = 0;
  for (const std::string& name : names) {
    for (const std::string& separator : separators) {
      for (const std::string& value : values) {
        const std::string& joiner = joiners[turn++ % joiners.size()];
        pieces.emplace_back(name + separator + value + joiner, name + " " + separator + " " + value);
      }
    }
  }
  return pieces;
}

// `piece` repeated to at least `bytes`, then `tail`.
std::string filled(const std::string& piece, std::size_t bytes, const std::string& tail) {
  std::string text;
  text.reserve(bytes + piece.size() + tail.size());
  while (text.size() < bytes) text += piece;
  return text + tail;
}

TEST(SecretRedaction, ScansReadEachCharacterABoundedNumberOfTimes) {
  const std::vector<std::string> tails = {"", "(", ")", "\"", "'", "\n  x", "]", "= 1"};
  std::size_t texts = 0;
  std::size_t worst = 0;
  std::string worst_case;
  std::size_t turn = 0;
  for (const auto& [piece, label] : adversarial_pieces()) {
    const std::string text = filled(piece, 16 * 1024, tails[turn++ % tails.size()]);
    std::size_t work = 0;
    for (const SecretRule& rule : project_secret_rules()) {
      if (rule.scan == nullptr) continue;
      reset_scan_work();
      (void)rule.scan(text);
      work += scan_work();
    }
    ++texts;
    const std::size_t per_byte = work / text.size();
    if (per_byte > worst) {
      worst = per_byte;
      worst_case = label;
    }
    EXPECT_LE(work, SCAN_WORK_PER_BYTE * text.size()) << "piece: " << label;
  }
  std::printf("scan work: %zu texts, at most %zu characters read per byte (%s)\n", texts, worst, worst_case.c_str());
}

// The same texts through every regular expression of both lists, counting the pattern items each
// tries at every start position (backtracking included).
TEST(SecretRedaction, PatternsTakeABoundedNumberOfStepsPerByte) {
  std::vector<std::pair<std::string_view, Regex>> patterns;
  for (auto rules : {standard_secret_patterns(), project_secret_rules()}) {
    for (const SecretRule& rule : rules) {
      if (rule.regex) patterns.emplace_back(rule.name, Regex(rule.pattern, false, true));
    }
  }
  ASSERT_FALSE(patterns.empty());
  // The pieces above, and the start of every sample and near miss of the table cut after each of
  // its characters (an opening never completed), each repeated.
  std::vector<std::string> pieces;
  for (const auto& entry : adversarial_pieces()) pieces.push_back(entry.first);
  for (const SecretRule& rule : project_secret_rules()) {
    std::vector<std::string_view> texts(rule.near_misses.begin(), rule.near_misses.end());
    for (const SecretSample& sample : rule.samples) texts.push_back(sample.text);
    for (std::string_view t : texts) {
      for (std::size_t cut = 1; cut <= std::min<std::size_t>(t.size(), 48); ++cut)
        pieces.emplace_back(t.substr(0, cut));
    }
  }
  std::size_t worst = 0;
  std::string worst_case;
  for (const std::string& piece : pieces) {
    const std::string text = filled(piece, 4 * 1024, "");
    for (const auto& [name, regex] : patterns) {
      Regex::reset_step_count();
      (void)regex.find_all(text);
      const std::size_t steps = Regex::step_count();
      if (steps / text.size() > worst) {
        worst = steps / text.size();
        worst_case = std::string(name) + " on " + piece;
      }
      EXPECT_LE(steps, SECRET_PATTERN_STEPS_PER_BYTE * text.size()) << name << " on repeated: " << piece;
    }
  }
  std::printf("pattern steps: %zu pieces, at most %zu per byte (%s)\n", pieces.size(), worst, worst_case.c_str());
}

// ---- Families ------------------------------------------------------------------------------------

// Credentials in each family of forms, with random bodies: the whole redaction leaves none of the
// secret in the text.
TEST(SecretRedaction, EveryCredentialFamilyIsCaught) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> families;
  for (unsigned seed : {1u, 2u, 3u}) {
    for (const test::SecretSampleLine& sample : test::credential_samples(seed)) {
      const std::string redacted = redact_sensitive_content(sample.text).first;
      bool caught = true;
      for (const std::string& secret : sample.secret) caught = caught && redacted.find(secret) == std::string::npos;
      auto& [total, missed] = families[sample.family];
      ++total;
      if (!caught) {
        ++missed;
        ADD_FAILURE() << sample.family << ": " << sample.text << "\n  became: " << redacted;
      }
    }
  }
  for (const auto& [family, counts] : families) {
    std::printf("caught %zu of %zu: %s\n", counts.first - counts.second, counts.first, family.c_str());
  }
}

// Ordinary code of each family that looks like a credential: the project's own rules leave it
// as written (what the standard patterns do to it is theirs and is not looked at).
TEST(SecretRedaction, OrdinaryCodeFamiliesStayAsWritten) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> families;
  for (unsigned seed : {1u, 2u, 3u}) {
    for (const test::SecretSampleLine& sample : test::ordinary_samples(seed)) {
      auto [redacted, count] = apply_secret_rules(project_secret_rules(), sample.text);
      auto& [total, changed] = families[sample.family];
      ++total;
      if (count != 0 || redacted != sample.text) {
        ++changed;
        ADD_FAILURE() << sample.family << ": " << sample.text << "\n  became: " << redacted;
      }
    }
  }
  for (const auto& [family, counts] : families) {
    std::printf("kept %zu of %zu: %s\n", counts.first - counts.second, counts.first, family.c_str());
  }
}

// A coroutine on the event loop redacts a short text at once and hands a long one to the
// blocking pool: the scans count what they read per thread, so the loop's thread reads nothing
// of a long text.
TEST(SecretRedaction, LongTextsAreRedactedOffTheEventLoop) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool on_this_thread;
  };
  const std::vector<Case> cases = {
      {"short", 1024, true},
      {"at the limit", REDACTION_INLINE_BYTES, true},
      {"above the limit", REDACTION_INLINE_BYTES + 1, false},
  };
  for (const Case& c : cases) {
    std::string text = "DB_PASSWORD=hunter2 ";
    text.resize(c.bytes, 'x');
    reset_scan_work();
    auto [redacted, count] = test::run_sync(redact_sensitive_content_with_count_off_loop(text));
    EXPECT_EQ(scan_work() > 0, c.on_this_thread) << c.name;
    EXPECT_EQ(count, 1u) << c.name;
    EXPECT_EQ(redacted, redact_sensitive_content_with_count(text).first) << c.name;
  }
}

// A rule tried only where one of its prefixes starts a word finds what its pattern finds over
// the whole text.
TEST(SecretRedaction, PrefixedRulesFindWhatTheirPatternsFind) {
  std::mt19937 rng(7);
  for (const SecretRule& rule : project_secret_rules()) {
    if (rule.prefixes.empty()) continue;
    SCOPED_TRACE(std::string(rule.name));
    std::vector<std::string> pieces = {
        " ", ".", "-", "_", "x", "\n", "é", "a0", "0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
    for (std::string_view prefix : rule.prefixes) pieces.emplace_back(prefix);
    for (const SecretSample& sample : rule.samples) pieces.emplace_back(sample.text);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    for (int n = 0; n < 2000; ++n) {
      std::string text;
      for (int k = 0; k < 12; ++k) text += pieces[pick(rng)];
      std::string gated = text;
      std::string whole = text;
      const std::size_t gated_count = apply_secret_rule(rule, gated);
      EXPECT_EQ(gated_count, rule.regex->replace_all_in(whole, rule.replacement)) << text;
      EXPECT_EQ(gated, whole) << text;
    }
  }
}

}  // namespace
}  // namespace mnera
