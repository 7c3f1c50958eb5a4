// The context routes over HTTP against the engine program and the local-model stand-in: the
// context block, context packs, project context and the two prompt-helper routes.
#include <gtest/gtest.h>

#include "api/routes/context_routes.h"
#include "api/routes/engine_fixture.h"
#include "common/text.h"

namespace mnera::test {
namespace {

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

ScoredMemoryRecord memory_of(std::string type, std::string content, std::vector<std::string> tags = {}) {
  ScoredMemoryRecord m;
  m.memory_type = std::move(type);
  m.content = std::move(content);
  m.tags = std::move(tags);
  return m;
}

TEST(ContextBlock, ExactTexts) {
  const std::string long_line_content = repeat("a", 94) + " " + repeat("b", 50);
  struct Case {
    std::string name;
    std::string project;
    std::int64_t budget;
    std::vector<ScoredMemoryRecord> memories;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no memories gives nothing, not the header", "p", 800, {}, ""},
      {"first three tags only",
       "docs",
       800,
       {memory_of("preference", "Use tabs", {"style", "format", "lint", "extra"}), memory_of("fact", "No tags")},
       "## Mnera context: docs\n- [preference] Use tabs (style, format, lint)\n- [fact] No tags\n"},
      // 128 characters: the header takes 22, the line is cut to 104 characters, its trailing blank
      // dropped, then "…" and a line feed.
      {"a line cut at the budget",
       "cut",
       32,
       {memory_of("fact", long_line_content), memory_of("fact", "never reached")},
       "## Mnera context: cut\n- [fact] " + repeat("a", 94) + "\u2026\n"},
      {"a header that fills the budget leaves nothing", repeat("n", 109), 32, {memory_of("fact", "x")}, ""},
      {"fewer than 4 characters left: the line is dropped",
       repeat("n", 106),
       32,
       {memory_of("fact", "too long for three characters")},
       ""},
      {"lines that fit exactly are kept whole",
       "p",
       32,
       {memory_of("fact", repeat("c", 128 - 20 - 10))},
       "## Mnera context: p\n- [fact] " + repeat("c", 98) + "\n"},
      {"characters are code points",
       "p",
       32,
       {memory_of("fact", repeat("\xC3\xA9", 200))},
       "## Mnera context: p\n- [fact] " + repeat("\xC3\xA9", 97) + "\u2026\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = build_context_block(c.project, c.budget, c.memories);
    EXPECT_EQ(text, c.expected);
    EXPECT_LE(cp_len(text), static_cast<std::size_t>(c.budget * 4));
  }
}

TEST(PromptRewrite, SavingsAndReferences) {
  auto three = build_prompt_rewrite("  fix the bug \n", "p1", {});
  EXPECT_EQ(
      three.dump(),
      R"({"summaryPrompt":"Use prior project context and answer this without rehashing known context: fix the bug",)"
      R"("taskPrompt":null,"contextRefs":["mnera://project/p1"],"estimatedTokenSavings":50})");
  auto ten = build_prompt_rewrite("one two three four five six seven eight nine ten", "p1",
                                  {"mnera://memory/m1", "mnera://project/p1", "mnera://memory/m1"});
  EXPECT_EQ(ten["estimatedTokenSavings"], 80);
  EXPECT_EQ(ten["contextRefs"], nlohmann::ordered_json({"mnera://memory/m1", "mnera://project/p1"}));
}

class ContextRoutesTest : public EngineTest {
 protected:
  void SetUp() override { start({}, true); }
  std::string project_id(const std::string& name) { return get_ok("/api/v1/project/" + name + "/context")["id"]; }
};

TEST_F(ContextRoutesTest, ContextBlockOfAProject) {
  EXPECT_EQ(post_ok("/api/v1/context", {{"project", "empty-project"}}), json({{"context", ""}}));

  remember("docs", "Use tabs for indentation", "preference", {"style", "format", "lint", "extra"});
  EXPECT_EQ(post_ok("/api/v1/context", {{"project", "docs"}})["context"],
            "## Mnera context: docs\n- [preference] Use tabs for indentation (style, format, lint)\n");

  const std::string content = repeat("a", 94) + " " + repeat("b", 50);
  remember("cut", content);
  EXPECT_EQ(post_ok("/api/v1/context", {{"project", "cut"}, {"budget", 32}})["context"],
            "## Mnera context: cut\n- [fact] " + repeat("a", 94) + "\u2026\n");

  const std::string long_name = repeat("n", 120);
  remember(long_name, "hidden by the header");
  EXPECT_EQ(post_ok("/api/v1/context", {{"project", long_name}, {"budget", 32}})["context"], "");

  for (int budget : {31, 4001}) {
    auto reply = post("/api/v1/context", {{"project", "docs"}, {"budget", budget}});
    EXPECT_EQ(reply.status, 422) << budget;
    EXPECT_EQ(reply.json()["detail"][0]["loc"], json({"body", "budget"}));
  }
}

TEST_F(ContextRoutesTest, ContextPackStaysWithinItsTokenBudget) {
  remember("pack", "short pack memory", "pattern", {"t1"});
  std::string pack_id = project_id("pack");
  auto pack = post_ok("/api/v1/context-pack", {{"task_id", "t-1"},
                                               {"task_type", "refactor"},
                                               {"target_file", "src/main.cpp"},
                                               {"anchor_text", repeat("x", 500)},
                                               {"project_id", pack_id}});
  ASSERT_EQ(pack["records"].size(), 1u) << pack.dump();
  auto record = pack["records"][0];
  EXPECT_EQ(record["source_id"], "mnera-recall");
  EXPECT_EQ(record["content"], "short pack memory");
  EXPECT_EQ(record["estimated_tokens"], 5);
  std::vector<std::string> keys;
  auto raw = post("/api/v1/context-pack", {{"task_id", "t-1"}, {"task_type", "refactor"}, {"project_id", pack_id}});
  const auto ordered = raw.ordered_json();
  for (auto& [key, value] : ordered["records"][0]["provenance"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"memory_type", "importance", "tags", "score", "similarity", "project_id"}));
  EXPECT_EQ(record["provenance"]["project_id"], pack_id);
  EXPECT_EQ(pack["total_tokens"], 5);
  EXPECT_TRUE(pack["query_ms"].is_number_integer());

  // A first memory larger than the whole budget stops the walk at once.
  remember("big", repeat("word ", 100) + "end");
  auto big =
      post_ok("/api/v1/context-pack",
              {{"task_id", "t-2"}, {"task_type", "read"}, {"project_id", project_id("big")}, {"token_budget", 100}});
  EXPECT_EQ(big, json({{"records", json::array()}, {"total_tokens", 0}, {"query_ms", big["query_ms"]}}));

  EXPECT_EQ(post("/api/v1/context-pack", {{"task_id", "t"}, {"task_type", "x"}, {"token_budget", 99}}).status, 422);
  EXPECT_EQ(post("/api/v1/context-pack", {{"task_type", "x"}}).status, 422);
}

TEST_F(ContextRoutesTest, ProjectContextByIdOrName) {
  remember("proj", "first memory of the project");
  remember("proj", "second memory of the project");
  auto heartbeat =
      post("/api/v1/agents/heartbeat", {{"id", "agent-1"}, {"agent_type", "coder"}, {"display_name", "Agent One"}});
  EXPECT_EQ(heartbeat.status, 204) << heartbeat.body;

  auto by_name = get_ok("/api/v1/project/proj/context");
  EXPECT_EQ(by_name["name"], "proj");
  EXPECT_EQ(by_name["memory_count"], 2);
  EXPECT_TRUE(by_name["path"].is_null());
  // Every active agent of the engine: agents are not tied to projects.
  json names = json::array();
  for (const auto& agent : by_name["active_agents"]) names.push_back(agent["display_name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "Agent One"), names.end()) << names.dump();
  std::vector<std::string> keys;
  const auto ordered = get("/api/v1/project/proj/context").ordered_json();
  for (auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "active_agents", "memory_count", "created_at"}));

  auto by_id = get_ok("/api/v1/project/" + by_name["id"].get<std::string>() + "/context");
  EXPECT_EQ(by_id["name"], "proj");

  auto unknown = get("/api/v1/project/nowhere/context");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"Project not found"})");
}

TEST_F(ContextRoutesTest, AnswerCandidates) {
  remember("qa", "the build uses ninja and cmake");
  remember("qa", "tagged answer about cmake presets", "decision", {"build", "cmake"});
  remember("elsewhere", "cmake in another project");
  std::string qa = project_id("qa");

  auto all = post_ok("/api/v1/quarnel/answer-candidates",
                     {{"query", "cmake build"}, {"projectId", qa}, {"hostKind", "console"}, {"maxCandidates", 10}});
  ASSERT_EQ(all["candidates"].size(), 3u) << all.dump();
  std::map<std::string, json> by_summary;
  for (const auto& c : all["candidates"]) by_summary[c["summary"]] = c;
  auto plain = by_summary.at("the build uses ninja and cmake");
  EXPECT_EQ(plain["reasonMatched"], "Project memory candidate");
  EXPECT_EQ(plain["tokenEstimate"], 6);
  EXPECT_EQ(plain["fullContentRef"], "mnera://memory/" + plain["id"].get<std::string>());
  EXPECT_EQ(plain["sourceType"], "fact");
  EXPECT_GE(plain["confidence"].get<double>(), 0.0);
  EXPECT_LE(plain["confidence"].get<double>(), 1.0);
  EXPECT_EQ(by_summary.at("tagged answer about cmake presets")["reasonMatched"], "matched tags: build, cmake");
  EXPECT_EQ(by_summary.at("cmake in another project")["reasonMatched"], "Semantic match");

  // Without the global scope only the named project (resolved by name) is searched.
  auto scoped = post_ok(
      "/api/v1/quarnel/answer-candidates",
      {{"query", "cmake build"}, {"projectId", "elsewhere"}, {"includeGlobal", false}, {"hostKind", "console"}});
  ASSERT_EQ(scoped["candidates"].size(), 1u);
  EXPECT_EQ(scoped["candidates"][0]["summary"], "cmake in another project");
  EXPECT_EQ(scoped["candidates"][0]["reasonMatched"], "Semantic match");  // the name is not the id

  // Not capped: a count beyond the integer range still answers every match.
  auto uncapped =
      post_ok("/api/v1/quarnel/answer-candidates",
              {{"query", "cmake build"}, {"projectId", qa}, {"hostKind", "console"}, {"maxCandidates", 4294967296LL}});
  EXPECT_EQ(uncapped["candidates"].size(), 3u) << uncapped.dump();

  for (int count : {0, -1}) {
    auto none = post_ok("/api/v1/quarnel/answer-candidates",
                        {{"query", "cmake"}, {"projectId", qa}, {"hostKind", "console"}, {"maxCandidates", count}});
    EXPECT_EQ(none, json({{"candidates", json::array()}})) << count;
  }
}

TEST_F(ContextRoutesTest, PromptRewriteReadsTheDraft) {
  auto reply = post_ok("/api/v1/quarnel/prompt-rewrite", {{"draft",
                                                           {{"text", " explain this stack trace "},
                                                            {"projectId", "p-9"},
                                                            {"targetModel", "m"},
                                                            {"hostKind", "console"},
                                                            {"selectedContextRefs", {"mnera://artifact/a1"}}}}});
  EXPECT_EQ(reply["rewriteSuggestion"]["summaryPrompt"],
            "Use prior project context and answer this without rehashing known context: explain this stack trace");
  EXPECT_EQ(reply["rewriteSuggestion"]["contextRefs"], json({"mnera://artifact/a1", "mnera://project/p-9"}));
  EXPECT_EQ(reply["rewriteSuggestion"]["estimatedTokenSavings"], 50);

  auto missing = post("/api/v1/quarnel/prompt-rewrite", {{"draft", {{"text", "x"}}}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.json()["detail"][0]["loc"], json({"body", "draft", "projectId"}));
}

}  // namespace
}  // namespace mnera::test
