// Reasoning over recent memories with scripted model answers, on the real SQLite store and
// sqlite-vec index: good, malformed, failing and slow answers.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/ids.h"
#include "common/time_iso.h"
#include "corpus/reasoning.h"
#include "model/tollvex_client.h"
#include "pipeline/pipeline_fixture.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// One model call as the service made it.
struct GenerateCall {
  std::string model, prompt, system_prompt, output_format;
};

class ReasoningTest : public ::testing::Test {
 protected:
  test::RealStores stores;
  std::vector<GenerateCall> calls;
  // What the scripted model does: answer this text, throw, or hang.
  std::optional<std::string> answer = "A lesson.";
  bool model_fails = false;
  bool model_hangs = false;
  bool embed_fails = false;

  ReasoningService service(double timeout_seconds = ReasoningService::DEFAULT_LLM_TIMEOUT_SECONDS) {
    GenerateTextFn generate = [this](std::string model, std::string prompt, std::optional<std::string> system,
                                     std::optional<std::string> format) -> Task<std::string> {
      calls.push_back({model, prompt, system.value_or(""), format.value_or("")});
      if (model_fails) throw TollvexClientError("Tollvex is not running");
      if (model_hangs) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return *answer;
    };
    EmbedTextFn embed = [this](std::string) -> Task<std::vector<float>> {
      if (embed_fails) throw TollvexClientError("embedding failed");
      co_return test::pinned_vector(1.0);
    };
    return ReasoningService(
        stores.memory_store, stores.vector_store, generate, "qwen3:4b", embed, [] { return std::string("unused-id"); },
        timeout_seconds);
  }

  std::string add(const std::string& content, double importance = 0.5, std::string project = "proj-a",
                  std::vector<std::string> tags = {}, std::string type = "fact") {
    StoredMemoryRecord r;
    r.id = uuid4();
    r.content = content;
    r.content_hash = content_hash(content);
    r.memory_type = type;
    r.importance = importance;
    r.source_agent = "agent";
    r.project_id = project;
    r.tags = std::move(tags);
    r.created_at = r.updated_at = format_offset(now_utc());
    test::run_sync(stores.memory_store->insert_memory(r));
    return r.id;
  }

  StoredMemoryRecord stored(const std::string& id) {
    return test::run_sync(stores.memory_store->find_memory_by_id(id)).value();
  }
  std::vector<StoredMemoryRecord> all_memories() {
    return test::run_sync(stores.memory_store->list_recent_memories(1000, std::nullopt, true));
  }
};

TEST_F(ReasoningTest, SynthesisStoresOneFactMemoryWithAVector) {
  add("Builds need the cache warmed first", 0.9);
  add("Tests run in parallel", 0.4);
  auto svc = service();
  answer = "  Warm the cache before building.\n";
  SynthesisResult first = test::run_sync(svc.synthesize());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, "qwen3:4b");
  EXPECT_EQ(calls[0].output_format, "text");
  // Most important first, one "- [type] content" line each.
  auto at = calls[0].prompt.find("- [fact] Builds need the cache warmed first\n- [fact] Tests run in parallel\n");
  EXPECT_NE(at, std::string::npos) << calls[0].prompt;

  EXPECT_EQ(
      first.to_json(),
      ojson({{"insight", "Warm the cache before building."}, {"source_count", 2}, {"memory_id", *first.memory_id}}));
  StoredMemoryRecord memory = stored(*first.memory_id);
  EXPECT_EQ(memory.content, "Warm the cache before building.");
  EXPECT_EQ(memory.content_hash, content_hash("Warm the cache before building."));
  EXPECT_EQ(memory.memory_type, "fact");
  EXPECT_EQ(memory.importance, 0.75);
  EXPECT_EQ(memory.source_agent, "mnera-reasoning");
  EXPECT_EQ(memory.project_id, "global");  // no project given: the plain id "global"
  EXPECT_EQ(memory.tags, (std::vector<std::string>{"agent-stack", "auto-synthesis", "reasoning"}));
  EXPECT_FALSE(memory.embedding_id);
  EXPECT_FALSE(memory.source_session);
  EXPECT_FALSE(memory.supersedes);
  EXPECT_EQ(memory.access_count, 0);
  EXPECT_FALSE(memory.is_archived);
  EXPECT_TRUE(test::run_sync(stores.vector_store->get_memory_embedding(memory.id)));

  // The same answer again finds the stored insight: one memory, the same id.
  SynthesisResult second = test::run_sync(svc.synthesize());
  EXPECT_EQ(second.memory_id, first.memory_id);
  EXPECT_EQ(second.source_count, 3);  // the insight itself is now a recent memory
  EXPECT_EQ(all_memories().size(), 3u);
}

TEST_F(ReasoningTest, SynthesisFallbacks) {
  // Without memories nothing is asked.
  auto svc = service(0.2);
  EXPECT_EQ(test::run_sync(svc.synthesize()).to_json(),
            ojson({{"insight", nullptr}, {"source_count", 0}, {"memory_id", nullptr}}));
  EXPECT_TRUE(calls.empty());

  add("Deploys happen on Fridays", 0.5, "proj-a");
  add("Other project note", 0.5, "proj-b");
  struct Case {
    const char* name;
    std::string answer;
    bool fails, hangs;
    double time_limit;
  } cases[] = {
      {"blank answer", " \n\t ", false, false, 60},
      // A failure ends the call at once, long before its time limit.
      {"failing model", "", true, false, 60},
      {"model past the time limit", "late", false, true, 0.2},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    model_fails = c.fails;
    model_hangs = c.hangs;
    auto started = std::chrono::steady_clock::now();
    SynthesisResult result = test::run_sync(service(c.time_limit).synthesize(std::string("proj-a"), 40));
    EXPECT_EQ(result.to_json(), ojson({{"insight", nullptr}, {"source_count", 1}, {"memory_id", nullptr}})) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.name;
  }
  EXPECT_EQ(all_memories().size(), 2u);
}

TEST_F(ReasoningTest, SynthesisKeepsTheMemoryWhenEmbeddingFails) {
  add("Cache keys include the compiler version");
  embed_fails = true;
  auto svc = service();
  answer = "Key caches by compiler.";
  SynthesisResult result = test::run_sync(svc.synthesize(std::string("proj-a")));
  ASSERT_TRUE(result.memory_id);
  EXPECT_EQ(stored(*result.memory_id).project_id, "proj-a");
  EXPECT_FALSE(test::run_sync(stores.vector_store->get_memory_embedding(*result.memory_id)));
}

TEST(PatternAnswer, ReadsEveryShape) {
  struct Case {
    const char* name;
    std::string answer;
    ojson patterns;
    std::string summary;
    std::string content;  // of the memory
  } cases[] = {
      {"object", R"({"patterns": ["retry flaky tests", "pin versions"], "summary": "Stabilise builds."})",
       ojson::array({"retry flaky tests", "pin versions"}), "Stabilise builds.",
       "Execution patterns: Stabilise builds.\n- retry flaky tests\n- pin versions"},
      {"no patterns", R"({"summary": "Nothing recurs."})", ojson::array(), "Nothing recurs.",
       "Execution patterns: Nothing recurs."},
      {"not JSON", "Builds fail on Mondays", ojson::array(), "Builds fail on Mondays",
       "Execution patterns: Builds fail on Mondays"},
      {"an array", R"(["a", "b"])", ojson::array(), R"(["a", "b"])", R"(Execution patterns: ["a", "b"])"},
      {"summary absent", R"({"patterns": ["a"]})", ojson::array({"a"}), R"({"patterns": ["a"]})",
       "Execution patterns: {\"patterns\": [\"a\"]}\n- a"},
      {"patterns a number", R"({"patterns": 5, "summary": "S"})", ojson::array(), "S", "Execution patterns: S"},
      {"patterns a text", R"({"patterns": "abc", "summary": "S"})", ojson::array(), "S", "Execution patterns: S"},
      {"non-text patterns", R"({"patterns": [{"step": "lint"}, 2, "x"], "summary": "S"})",
       ojson::parse(R"([{"step": "lint"}, 2, "x"])"), "S", "Execution patterns: S\n- {\"step\": \"lint\"}\n- 2\n- x"},
      {"summary a number", R"({"summary": 3})", ojson::array(), "3", "Execution patterns: 3"},
      {"summary an object", R"({"summary": {"a": [1]}})", ojson::array(), R"({"a": [1]})",
       R"(Execution patterns: {"a": [1]})"},
      {"summary null", R"({"patterns": ["a"], "summary": null})", ojson::array({"a"}), "", ""},
      {"empty answer", "", ojson::array(), "", ""},
  };
  for (const auto& c : cases) {
    ParsedPatterns parsed = parse_pattern_answer(c.answer);
    EXPECT_EQ(parsed.patterns, c.patterns) << c.name;
    EXPECT_EQ(parsed.summary, c.summary) << c.name;
    if (!c.content.empty()) {
      EXPECT_EQ(pattern_memory_content(parsed), c.content) << c.name;
    }
  }
}

TEST_F(ReasoningTest, PatternsPreferExecutionRecordsAndStoreOnePatternMemory) {
  add("Plain note", 0.9);
  add("Run 1 failed on lint", 0.5, "proj-a", {"tollvex-execution", "ci"}, "error");
  add("Underscore record", 0.5, "proj-a", {"tollvex_execution"});
  auto svc = service();
  answer = R"({"patterns": ["lint fails first"], "summary": "Lint before pushing."})";
  PatternResult result = test::run_sync(svc.extract_patterns(std::string("proj-a"), 40));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].output_format, "json");
  EXPECT_NE(calls[0].prompt.find("- [error] tollvex-execution,ci | Run 1 failed on lint\n"), std::string::npos);
  EXPECT_EQ(calls[0].prompt.find("Plain note"), std::string::npos);
  EXPECT_EQ(calls[0].prompt.find("Underscore record"), std::string::npos);

  ASSERT_TRUE(result.memory_id);
  EXPECT_EQ(result.to_json(), ojson({{"patterns", {"lint fails first"}},
                                     {"summary", "Lint before pushing."},
                                     {"memory_id", *result.memory_id}}));
  StoredMemoryRecord memory = stored(*result.memory_id);
  EXPECT_EQ(memory.content, "Execution patterns: Lint before pushing.\n- lint fails first");
  EXPECT_EQ(memory.memory_type, "pattern");
  EXPECT_EQ(memory.importance, 0.8);
  EXPECT_EQ(memory.project_id, "proj-a");
  EXPECT_EQ(memory.tags, (std::vector<std::string>{"agent-stack", "auto-patterns", "reasoning", "tollvex-execution"}));
  EXPECT_FALSE(test::run_sync(stores.vector_store->get_memory_embedding(memory.id)));

  // The same answer again finds that memory (now itself an execution record).
  PatternResult again = test::run_sync(svc.extract_patterns(std::string("proj-a"), 40));
  EXPECT_EQ(again.memory_id, result.memory_id);
  EXPECT_EQ(all_memories().size(), 4u);
}

TEST_F(ReasoningTest, PatternsFallBackToAllMemoriesThenAnswerTheFixedTexts) {
  auto svc = service(0.2);
  EXPECT_EQ(test::run_sync(svc.extract_patterns()).to_json(),
            ojson({{"patterns", ojson::array()},
                   {"summary", "No memories available for pattern extraction."},
                   {"memory_id", nullptr}}));
  EXPECT_TRUE(calls.empty());

  add("Only a plain note");
  for (bool hangs : {false, true}) {
    model_fails = !hangs;
    model_hangs = hangs;
    EXPECT_EQ(test::run_sync(svc.extract_patterns()).to_json(),
              ojson({{"patterns", ojson::array()},
                     {"summary", "Pattern extraction unavailable right now."},
                     {"memory_id", nullptr}}));
  }
  EXPECT_NE(calls.back().prompt.find("- [fact]  | Only a plain note"), std::string::npos);

  // A null summary stores nothing.
  model_fails = model_hangs = false;
  answer = R"({"patterns": ["x"], "summary": null})";
  EXPECT_EQ(test::run_sync(svc.extract_patterns()).to_json(),
            ojson({{"patterns", {"x"}}, {"summary", ""}, {"memory_id", nullptr}}));
  EXPECT_EQ(all_memories().size(), 1u);
}

TEST(ContradictionAnswer, KeepsOnlyWellFormedPairs) {
  const std::string answer = R"([
    {"memory_ids": ["a", "b"], "conflict": "30 vs 60 seconds", "confidence": 0.9},
    {"memory_ids": ["a", "b", "c"], "conflict": "three", "confidence": 0.9},
    {"memory_ids": ["c", "d"], "conflict": "words", "confidence": "high"},
    {"memory_ids": ["e", "f"]},
    {"memory_ids": [1, null], "conflict": 7, "confidence": "0.25"},
    {"memory_ids": "g,h", "confidence": 0.9},
    {"memory_ids": ["i", "j"], "confidence": null},
    "not an object"
  ])";
  ojson kept = ojson::array();
  for (const auto& item : parse_contradiction_answer(answer)) kept.push_back(item.to_json());
  EXPECT_EQ(kept, ojson::parse(R"([
    {"memory_ids": ["a", "b"], "conflict": "30 vs 60 seconds", "confidence": 0.9},
    {"memory_ids": ["e", "f"], "conflict": "", "confidence": 0.5},
    {"memory_ids": [1, null], "conflict": "7", "confidence": 0.25}
  ])"));
  for (const char* empty : {"", "  ", "{\"memory_ids\": [\"a\", \"b\"]}", "not json", "[1, 2"}) {
    EXPECT_TRUE(parse_contradiction_answer(empty).empty()) << empty;
  }
}

TEST_F(ReasoningTest, ContradictionsListMemoriesAsJsonLinesAndStoreNothing) {
  auto svc = service(0.2);
  EXPECT_EQ(test::run_sync(svc.detect_contradictions()).to_json(),
            ojson({{"contradictions", ojson::array()}, {"memories_analyzed", 0}}));
  EXPECT_TRUE(calls.empty());

  std::string a = add("Timeout is \"30\" s — ünïcode", 0.9);
  std::string b = add("Timeout is 60 s", 0.5);
  answer = ojson::array({{{"memory_ids", {a, b}}, {"conflict", "30 vs 60"}, {"confidence", 0.8}}}).dump();
  ContradictionResult result = test::run_sync(svc.detect_contradictions(std::string("proj-a"), 80));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].output_format, "json");
  // One compact JSON object a line, non-ASCII escaped.
  EXPECT_NE(calls[0].prompt.find("\n{\"id\":\"" + a +
                                 "\",\"content\":\"Timeout is \\\"30\\\" s \\u2014 \\u00fcn\\u00efcode\"}\n"),
            std::string::npos)
      << calls[0].prompt;
  EXPECT_NE(calls[0].prompt.find("\n{\"id\":\"" + b + "\",\"content\":\"Timeout is 60 s\"}\n"), std::string::npos)
      << calls[0].prompt;
  EXPECT_EQ(result.to_json(),
            ojson({{"contradictions", {{{"memory_ids", {a, b}}, {"conflict", "30 vs 60"}, {"confidence", 0.8}}}},
                   {"memories_analyzed", 2}}));
  EXPECT_EQ(all_memories().size(), 2u);

  model_fails = true;
  EXPECT_EQ(test::run_sync(svc.detect_contradictions()).to_json(),
            ojson({{"contradictions", ojson::array()}, {"memories_analyzed", 2}}));
}

}  // namespace
}  // namespace mnera
