#include "pipeline/conflict.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "model/tollvex_client.h"
#include "support/model_standin.h"
#include "support/test_support.h"

namespace mnera {
namespace {

StoredMemoryRecord memory_with(std::string content) {
  StoredMemoryRecord record;
  record.id = "11111111-1111-4111-8111-111111111111";
  record.content = std::move(content);
  record.memory_type = "decision";
  return record;
}

// A model call as the resolver made it.
struct ModelCall {
  std::string model;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::optional<std::string> output_format;
};

// A scripted model: answers `answer`, or throws what `error` holds; records every call.
struct ScriptedModel {
  std::string answer;
  std::exception_ptr error = nullptr;
  std::vector<ModelCall> calls = {};

  GenerateTextFn fn() {
    return [this](std::string model, std::string prompt, std::optional<std::string> system_prompt,
                  std::optional<std::string> output_format) -> Task<std::string> {
      calls.push_back({model, prompt, system_prompt, output_format});
      if (error) std::rethrow_exception(error);
      co_return answer;
    };
  }
};

struct RuleCase {
  const char* name;
  std::string existing;
  std::string proposed;
  double similarity;
  std::optional<ConflictDecision> expected;  // nullopt: left to the model
};

TEST(ConflictRules, Table) {
  const std::vector<RuleCase> cases = {
      {"below threshold whatever the texts", "We use v1 now", "We switched to v2", 0.91,
       ConflictDecision{"distinct", "similarity_below_threshold"}},
      {"identical up to case", "Use PostgreSQL for storage", "use postgresql FOR storage", 0.92,
       ConflictDecision{"distinct", "identical"}},
      {"version update", "The API client is v1", "The API client is now v2", 0.95,
       ConflictDecision{"supersedes", "version_update"}},
      {"version tokens in capitals", "Client V3 in use", "Updated the client to V4", 0.95,
       ConflictDecision{"supersedes", "version_update"}},
      {"version tokens without marker overlap", "the api client is v1", "the api client is v2", 0.95,
       ConflictDecision{"conflict", "high_subject_overlap"}},
      {"version token inside a word is none", "uses kv1 store", "now uses kv2 store", 0.95, std::nullopt},
      {"moreover holds over", "Deploys run on Fridays", "Moreover, deploys are risky", 0.95,
       ConflictDecision{"supersedes", "explicit_replacement"}},
      {"however holds no marker", "Deploys run on Fridays", "However, deploys are risky", 0.95, std::nullopt},
      {"known holds now, removed holds moved: version test only", "lint step v1", "known issue removed in v2", 0.95,
       ConflictDecision{"supersedes", "version_update"}},
      {"known alone goes on", "alpha beta", "known zeta", 0.95, std::nullopt},
      {"instead", "Lint with flake8", "Lint with ruff instead", 0.95,
       ConflictDecision{"supersedes", "explicit_replacement"}},
      {"migrated", "Data lives in MySQL", "We migrated data to Postgres", 0.95,
       ConflictDecision{"supersedes", "explicit_replacement"}},
      {"updated alone goes on to negation", "The cache is warm", "updated: the cache is not warm", 0.95,
       ConflictDecision{"conflict", "negated_statement"}},
      {"updated alone goes on to overlap", "alpha beta gamma delta", "updated alpha beta gamma", 0.95,
       ConflictDecision{"conflict", "high_subject_overlap"}},
      {"updated alone goes on to the model", "alpha beta gamma", "updated zeta eta", 0.95, std::nullopt},
      {"negation in the existing text", "Tests do not run in CI", "Tests run nightly", 0.95,
       ConflictDecision{"conflict", "negated_statement"}},
      {"no longer", "Builds use make", "Builds no longer use make", 0.95,
       ConflictDecision{"conflict", "negated_statement"}},
      {"doesn't at the very start", "It compiles", "doesn't compile on arm", 0.95,
       ConflictDecision{"conflict", "negated_statement"}},
      {"not at the very start is no negation", "alpha beta", "not gamma", 0.95, std::nullopt},
      {"not before punctuation is no negation", "alpha beta", "gamma is not, delta", 0.95, std::nullopt},
      {"same tokens, other punctuation", "alpha, beta; gamma!", "alpha beta gamma", 0.95,
       ConflictDecision{"conflict", "high_subject_overlap"}},
      {"overlap below 0.55", "alpha beta gamma delta", "alpha beta zeta eta", 0.95, std::nullopt},
      {"overlap exactly 0.6", "alpha beta gamma", "alpha beta gamma zeta eta", 0.95,
       ConflictDecision{"conflict", "high_subject_overlap"}},
      {"non-ASCII letters are no tokens", "ÉÉÉ ÜÜÜ", "ñññ", 0.95, std::nullopt},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(heuristic_conflict_decision(c.existing, c.proposed, c.similarity, 0.92), c.expected) << c.name;
    ScriptedModel model{R"({"outcome": "distinct", "reason": "model"})"};
    ConflictResolver resolver(model.fn(), std::make_shared<MneraEngineSettings>());
    ConflictDecision decided = test::run_sync(resolver.resolve(memory_with(c.existing), c.proposed, c.similarity));
    EXPECT_EQ(decided, c.expected.value_or(ConflictDecision{"distinct", "model"})) << c.name;
    EXPECT_EQ(model.calls.size(), c.expected ? 0u : 1u) << c.name;
  }
}

TEST(ConflictRules, ThresholdComesFromSettings) {
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->conflict_similarity_threshold = 0.5;
  ScriptedModel model{R"({"outcome": "distinct"})"};
  ConflictResolver resolver(model.fn(), settings);
  auto decided = test::run_sync(resolver.resolve(memory_with("a b c"), "A B C", 0.6));
  EXPECT_EQ(decided, (ConflictDecision{"distinct", "identical"}));
}

TEST(ConflictModel, CallCarriesPromptSystemPromptAndJsonFormat) {
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->conflict_model = "judge-model";
  ScriptedModel model{R"({"outcome": "conflict", "reason": "ports differ"})"};
  ConflictResolver resolver(model.fn(), settings);
  auto decided =
      test::run_sync(resolver.resolve(memory_with("Dev server port 3000"), "Service listens elsewhere", 0.95));
  EXPECT_EQ(decided, (ConflictDecision{"conflict", "ports differ"}));
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(model.calls[0].model, "judge-model");
  EXPECT_EQ(model.calls[0].prompt,
            "Existing Memory: Dev server port 3000\n"
            "Proposed Memory: Service listens elsewhere\n"
            "Similarity Score: 0.95\n");
  EXPECT_EQ(model.calls[0].system_prompt, std::string(CONFLICT_SYSTEM_PROMPT));
  EXPECT_EQ(model.calls[0].output_format, "json");
  EXPECT_EQ(conflict_prompt("a", "b", 1.0), "Existing Memory: a\nProposed Memory: b\nSimilarity Score: 1.0\n");
}

TEST(ConflictModel, AnswersTable) {
  struct AnswerCase {
    const char* name;
    std::string answer;
    ConflictDecision expected;
  };
  const std::vector<AnswerCase> cases = {
      {"conflict without reason", R"({"outcome": "conflict"})", {"conflict", "llm"}},
      {"supersedes with reason", R"({"outcome": "supersedes", "reason": "newer tool"})", {"supersedes", "newer tool"}},
      {"distinct with null reason", R"({"outcome": "distinct", "reason": null})", {"distinct", "llm"}},
      {"empty reason", R"({"outcome": "conflict", "reason": ""})", {"conflict", "llm"}},
      {"numeric reason", R"({"outcome": "conflict", "reason": 7})", {"conflict", "7"}},
      {"white space around", " \n {\"outcome\": \"conflict\", \"reason\": \"r\"} \n", {"conflict", "r"}},
      {"fenced JSON", "```json\n{\"outcome\": \"conflict\"}\n```", {"distinct", "llm_unparseable"}},
      {"prose", "They conflict.", {"distinct", "llm_unparseable"}},
      {"empty answer", "", {"distinct", "llm_unparseable"}},
      {"JSON list", R"([{"outcome": "conflict"}])", {"distinct", "llm_unknown"}},
      {"JSON string", R"("conflict")", {"distinct", "llm_unknown"}},
      {"capitalised outcome", R"({"outcome": "Conflict"})", {"distinct", "llm_unknown"}},
      {"unknown outcome", R"({"outcome": "merge", "reason": "x"})", {"distinct", "llm_unknown"}},
      {"outcome not text", R"({"outcome": 1})", {"distinct", "llm_unknown"}},
      {"no outcome", R"({"reason": "x"})", {"distinct", "llm_unknown"}},
  };
  for (const AnswerCase& c : cases) {
    EXPECT_EQ(parse_conflict_answer(c.answer), c.expected) << c.name;
    ScriptedModel model{c.answer};
    ConflictResolver resolver(model.fn(), std::make_shared<MneraEngineSettings>());
    EXPECT_EQ(test::run_sync(resolver.resolve(memory_with("alpha"), "omega", 0.99)), c.expected) << c.name;
  }
}

TEST(ConflictModel, ClientErrorCountsAsDistinctOtherErrorsPropagate) {
  ScriptedModel unavailable;
  unavailable.error = std::make_exception_ptr(TollvexClientError("service down"));
  ConflictResolver absorbing(unavailable.fn(), std::make_shared<MneraEngineSettings>());
  EXPECT_EQ(test::run_sync(absorbing.resolve(memory_with("alpha"), "omega", 0.99)),
            (ConflictDecision{"distinct", "llm_unavailable", /*model_failed=*/true}));

  ScriptedModel broken;
  broken.error = std::make_exception_ptr(std::logic_error("bug"));
  ConflictResolver propagating(broken.fn(), std::make_shared<MneraEngineSettings>());
  EXPECT_THROW(test::run_sync(propagating.resolve(memory_with("alpha"), "omega", 0.99)), std::logic_error);
}

// The client's generate as the runtime binds it.
GenerateTextFn generate_through(std::shared_ptr<TollvexClient> client) {
  return [client](std::string model, std::string prompt, std::optional<std::string> system_prompt,
                  std::optional<std::string> output_format) {
    return client->generate(std::move(model), std::move(prompt), std::move(system_prompt), std::move(output_format));
  };
}

// A loopback port on which nothing listens.
int closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(ConflictModel, UnreachableServiceThroughTheRealClient) {
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->tollvex_base_url = "http://127.0.0.1:" + std::to_string(closed_port());
  settings->tollvex_request_timeout_seconds = 5.0;
  auto client = std::make_shared<TollvexClient>(settings);
  ConflictResolver resolver(generate_through(client), settings);
  EXPECT_EQ(test::run_sync(resolver.resolve(memory_with("alpha"), "omega", 0.99)),
            (ConflictDecision{"distinct", "llm_unavailable", /*model_failed=*/true}));
}

TEST(ConflictModel, ScriptedStandinAnswersThroughTheRealClient) {
  test::ModelStandin standin;
  standin.add_rules(
      nlohmann::json::array({{{"contains", "Proposed Memory: omega"}, {"answer", {{"outcome", "supersedes"}}}}}));
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->tollvex_endpoint_file = standin.endpoint_file();
  auto client = std::make_shared<TollvexClient>(settings);
  ConflictResolver resolver(generate_through(client), settings);
  EXPECT_EQ(test::run_sync(resolver.resolve(memory_with("alpha"), "omega", 0.99)),
            (ConflictDecision{"supersedes", "llm"}));

  nlohmann::json requests = standin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v1/mnera/generate");
  EXPECT_EQ(requests[0]["body"]["modelId"], settings->conflict_model);
  std::string prompt = requests[0]["body"]["prompt"];
  EXPECT_EQ(prompt.rfind(std::string(CONFLICT_SYSTEM_PROMPT) + "\n\nExisting Memory: alpha\n", 0), 0u);
  EXPECT_NE(prompt.find("Similarity Score: 0.99\n"), std::string::npos);
  EXPECT_NE(prompt.find("Respond with strict JSON only"), std::string::npos);
}

}  // namespace
}  // namespace mnera
