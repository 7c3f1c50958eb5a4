// The audit's cheap rules: phrases, tokens, choice statements, hygiene, profiles, model answers.
#include <gtest/gtest.h>

#include "corpus/audit_rules.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

TEST(AuditRules, StaleKeywordsAreWholeWordsAsWritten) {
  struct Case {
    const char* content;
    std::optional<std::string> match;
  };
  const Case cases[] = {
      {"Deploy is blocked by the review", "blocked by"},
      {"The TODO list lives in notes", "TODO"},
      {"see todo: fix it", "todo"},
      {"Waiting on PR #123 to land", "PR #123"},
      {"As of 2025-01-31 we use uv", "As of 2025-01-31"},
      {"As of January we use uv", std::nullopt},
      {"CURRENTLY broken", "CURRENTLY"},
      {"Dependency is unblocked by nothing", std::nullopt},
      {"The todos are gone", std::nullopt},
      {"expending effort", std::nullopt},  // "pending" inside a word
      {"Use pnpm for installs", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_stale_keyword(c.content), c.match) << c.content;
}

TEST(AuditRules, TokensAndOverlap) {
  EXPECT_EQ(content_tokens("Use pnpm, NOT npm; the C++ build via cmake-3 and _x a1"),
            (TokenSet{"pnpm", "npm", "c++", "build", "via", "cmake-3"}));
  EXPECT_EQ(content_tokens("memory should agent mnera"), TokenSet{});
  EXPECT_DOUBLE_EQ(overlap_coefficient({"a1b", "b2c"}, {"a1b", "x9y", "zzz"}), 0.5);
  EXPECT_DOUBLE_EQ(overlap_coefficient({}, {"a1b"}), 0.0);
}

TEST(AuditRules, ChoiceStatementsConflictOnlyWhenReversed) {
  struct Case {
    const char* a;
    const char* b;
    bool conflicting;
  };
  const Case cases[] = {
      {"use pnpm not npm", "prefer npm over pnpm", true},
      {"Use PNPM not NPM", "we switched to npm instead of pnpm", true},
      {"use pnpm not npm", "use pnpm not yarn", false},
      {"use pnpm not npm", "use npm", false},
      {"use pnpm\nnot npm", "prefer npm over pnpm", false},  // the rejection is on another line
      {"chosen: use uv over pip", "choose pip not uv", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_conflicting(c.a, c.b), c.conflicting) << c.a << " | " << c.b;
    EXPECT_EQ(looks_conflicting(c.b, c.a), c.conflicting) << c.b << " | " << c.a;
  }
}

TEST(AuditRules, ProfileOfLengths) {
  auto empty = CorpusAuditProfile::from_lengths({});
  EXPECT_EQ(empty.memory_count, 0);
  EXPECT_EQ(empty.long_entry_threshold, 700);
  EXPECT_EQ(empty.mixed_bullet_threshold, 5);

  auto small = CorpusAuditProfile::from_lengths({40, 10, 30, 20});
  EXPECT_EQ(small.median_length, 30);
  EXPECT_EQ(small.p90_length, 30);
  EXPECT_EQ(small.long_entry_threshold, 700);

  // median 400, p90 1000: max(700, 1000, 1250)
  auto large = CorpusAuditProfile::from_lengths({400, 400, 400, 400, 400, 400, 400, 400, 1000, 1000});
  EXPECT_EQ(large.median_length, 400);
  EXPECT_EQ(large.p90_length, 1000);
  EXPECT_EQ(large.long_entry_threshold, 1250);

  StoredMemoryRecord m;
  m.content = "  \u00e9t\u00e9  ";  // code points of the stripped text
  EXPECT_EQ(CorpusAuditProfile::from_memories({m}).median_length, 3);
}

TEST(AuditRules, HygieneReasonsInTheirOrder) {
  CorpusAuditProfile profile;
  auto reasons_of = [&](std::string content, std::string type = "fact") {
    StoredMemoryRecord m;
    m.content = std::move(content);
    m.memory_type = std::move(type);
    return hygiene_reasons(m, profile);
  };
  std::string bullets;
  for (int i = 0; i < 7; ++i) bullets += "  - item " + std::to_string(i) + "\n";
  std::string long_text = bullets + std::string(700, 'x');
  EXPECT_EQ(reasons_of(long_text),
            (std::vector<std::string>{"entry is unusually long for this corpus", "contains 7 bullet points"}));
  EXPECT_EQ(reasons_of("- a\n* b\n- c\n-d\n- e"), std::vector<std::string>{});  // "-d" is no bullet
  EXPECT_EQ(reasons_of("- a\n* b\n- c\n- d\n- e"), std::vector<std::string>{"contains 5 bullet points"});
  EXPECT_EQ(reasons_of("Rule: a. Note: b. Why: c. Command: d."),
            std::vector<std::string>{"mixes several instruction sections"});
  EXPECT_EQ(reasons_of("Rule: a. Note: b. Why: c. Subcommand: d."), std::vector<std::string>{});
  EXPECT_EQ(reasons_of("Preference: tabs", "fact"),
            std::vector<std::string>{"looks like a preference but is typed differently"});
  EXPECT_EQ(reasons_of("Preference: tabs", "preference"), std::vector<std::string>{});
  EXPECT_EQ(reasons_of("TODO: add tests", "decision"),
            std::vector<std::string>{"looks like a task/backlog item but is typed as durable guidance"});
  EXPECT_EQ(reasons_of("Global to-do: add tests", "context"), std::vector<std::string>{});
}

TEST(AuditRules, ModelAnswersAreReadThroughFencesAndProse) {
  struct Case {
    std::string text;
    std::optional<ojson> value;
  };
  const Case cases[] = {
      {R"({"a": 1})", ojson{{"a", 1}}},
      {"```json\n[1, 2]\n```", ojson::array({1, 2})},
      {"```\n{\"a\": 2}\n```", ojson{{"a", 2}}},
      {"Sure! Here you go: {\"a\": 3} Hope it helps.", ojson{{"a", 3}}},
      {"Result: [ {\"x\": [1]} ] done", ojson::array({ojson{{"x", ojson::array({1})}}})},
      {"no json at all", std::nullopt},
      {"{ broken", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_model_json(c.text), c.value) << c.text;
}

TEST(AuditRules, ModelReferencesAreNormalised) {
  const std::vector<std::string> listed{"id-a", "id-b", "id-c"};
  struct Case {
    ojson value;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {ojson::array({0, 2}), {"id-a", "id-c"}},
      {ojson::array({1, 3}), {"id-a", "id-c"}},
      {ojson::array({4}), {}},
      {ojson::array({" 2 ", "id-c", "id-b", "unknown", true, 2.0}), {"id-b", "id-c"}},
      {ojson::array({"0", 0, "id-a"}), {"id-a"}},
      {ojson("id-a"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_memory_ids(c.value, listed), c.ids) << c.value.dump();
}

TEST(AuditRules, SuppressionKeysAndTwoDecimals) {
  AuditFinding plain{"S1", "staleness", "low", 0.9, {}, "Contains time-sensitive language: 'today'", ""};
  AuditFinding aged = plain;
  aged.finding += "; Memory is 40 days old";
  const std::vector<std::string> texts{
      "audit_suppression: project:staleness:contains time-sensitive language: 'today' — noise"};
  EXPECT_TRUE(is_suppressed(plain, texts));
  EXPECT_FALSE(is_suppressed(aged, texts));
  EXPECT_EQ(two_decimals(0.87), "0.87");
  EXPECT_EQ(two_decimals(0.5), "0.50");
  EXPECT_EQ(two_decimals(0.125), "0.12");
}

}  // namespace
}  // namespace mnera
