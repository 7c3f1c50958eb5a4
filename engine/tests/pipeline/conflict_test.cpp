#include "pipeline/conflict.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/regex.h"
#include "common/text.h"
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

// The rules as first written, lowering and scanning both whole texts for every pair: the
// reference the rules over texts read once must agree with, pair by pair.
namespace reference {

constexpr std::array<std::string_view, 8> TEMPORAL_MARKERS{"now",      "switched", "migrated", "moved",
                                                           "replaced", "instead",  "over",     "updated"};
constexpr std::array<std::string_view, 4> REPLACEMENT_MARKERS{"over", "instead", "switched", "migrated"};
constexpr std::array<std::string_view, 6> NEGATION_TERMS{" not ",   " never ",  " no longer ",
                                                         " don't ", " doesnt ", "doesn't "};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool has_version_token(std::string_view text) {
  static const Regex version(R"((?<!\w)v\d+(?!\w))");
  return version.search(text);
}

std::set<std::string> ascii_tokens(std::string_view text) {
  std::set<std::string> tokens;
  std::string current;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      current.push_back(c);
    } else if (!current.empty()) {
      tokens.insert(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.insert(std::move(current));
  return tokens;
}

double token_overlap(std::string_view a, std::string_view b) {
  std::set<std::string> left = ascii_tokens(a);
  std::set<std::string> right = ascii_tokens(b);
  std::size_t shared = 0;
  for (const std::string& token : left) shared += right.count(token);
  std::size_t combined = left.size() + right.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(combined == 0 ? 1 : combined);
}

std::optional<ConflictDecision> decide(std::string_view existing_content, std::string_view proposed_content,
                                       double similarity, double similarity_threshold) {
  auto decision = [](std::string_view outcome, std::string reason) {
    return ConflictDecision{std::string(outcome), std::move(reason)};
  };
  if (similarity < similarity_threshold) return decision(CONFLICT_DISTINCT, "similarity_below_threshold");
  std::string existing = to_lower(existing_content);
  std::string proposed = to_lower(proposed_content);
  if (existing == proposed) return decision(CONFLICT_DISTINCT, "identical");
  if (contains_any(proposed, TEMPORAL_MARKERS)) {
    if (has_version_token(existing) && has_version_token(proposed)) {
      return decision(CONFLICT_SUPERSEDES, "version_update");
    }
    if (contains_any(proposed, REPLACEMENT_MARKERS)) return decision(CONFLICT_SUPERSEDES, "explicit_replacement");
  }
  if (contains_any(existing, NEGATION_TERMS) || contains_any(proposed, NEGATION_TERMS)) {
    return decision(CONFLICT_CONFLICT, "negated_statement");
  }
  if (token_overlap(existing, proposed) >= 0.55) return decision(CONFLICT_CONFLICT, "high_subject_overlap");
  return std::nullopt;
}

}  // namespace reference

// Pairs of texts as a writer makes them, drawn from pieces that each reach one of the rules:
// markers and negations in any case, inside other words and across Unicode case mappings, version
// tokens whole and not, numbers, words of other scripts (final sigma, dotted capital I, the Kelvin
// sign, sharp s, full-width letters), bytes that are no UTF-8, and restatements of a text with one
// word changed, its case changed, a marker added or its words reordered.
class PairMaker {
 public:
  explicit PairMaker(std::uint64_t seed) : random_(seed) {}

  std::string text() {
    std::string out;
    const std::size_t words = pick(std::size_t{14}) + 1;
    for (std::size_t i = 0; i < words; ++i) {
      if (i > 0) out += pick(SEPARATORS);
      out += cased(pick(PIECES));
    }
    return out;
  }

  // A text close to `base`: the kind of restatement chosen at random.
  std::string restated(const std::string& base) {
    std::vector<std::string> words = split(base);
    switch (pick(std::size_t{6})) {
      case 0:  // one word changed
        if (!words.empty()) words[pick(words.size())] = cased(pick(PIECES));
        break;
      case 1:  // the whole text in another case
        return cased(base);
      case 2:  // a marker or negation added
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(pick(words.size() + 1)), cased(pick(MARKERS)));
        break;
      case 3:  // words reordered
        std::shuffle(words.begin(), words.end(), random_);
        break;
      case 4:  // a word dropped
        if (words.size() > 1) words.erase(words.begin() + static_cast<std::ptrdiff_t>(pick(words.size())));
        break;
      default:  // the same text
        return base;
    }
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i > 0 ? " " : "") + words[i];
    return out;
  }

  double similarity() { return pick(SIMILARITIES); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

 private:
  template <std::size_t N>
  std::string pick(const std::array<const char*, N>& from) {
    return from[pick(N)];
  }
  template <std::size_t N>
  double pick(const std::array<double, N>& from) {
    return from[pick(N)];
  }
  // The piece as written, in capitals, or capitalised (ASCII letters only: other scripts keep
  // their own case, which the pieces already mix).
  std::string cased(std::string piece) {
    switch (pick(std::size_t{4})) {
      case 0:
        for (char& c : piece) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        break;
      case 1:
        if (!piece.empty() && piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
        break;
      default:
        break;
    }
    return piece;
  }
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
      if (c == ' ') {
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
      } else {
        current += c;
      }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
  }

  static constexpr std::array<const char*, 30> MARKERS{
      "now",  "switched", "migrated", "moved",  "replaced", "instead",  "over",  "updated", "not",     "never",
      "no",   "longer",   "don't",    "doesnt", "doesn't",  "moreover", "known", "removed", "however", "nowhere",
      "snow", "v1",       "v2",       "v10",    "kv2",      "v2x",      "v٣",    "İnstead", "ＮＯＷ",  "sᴡitched"};
  static constexpr std::array<const char*, 44> PIECES{
      "alpha",   "beta",    "gamma",    "deploy",   "server",      "port",     "3000",   "8080",   "python",
      "3.11",    "3.12",    "api",      "client",   "uses",        "postgres", "redis",  "cache",  "the",
      "now",     "not",     "over",     "instead",  "never",       "v1",       "v2",     "V3",     "kv2",
      "ΣΊΣΥΦΟΣ", "σίσυφος", "İstanbul", "istanbul", "\u212Aelvin", "kelvin",   "STRAẞE", "straße", "ÉTÉ",
      "été",     "ｖ２",    "Ⅷ",        "ⅷ",        "\xff",        "\xc3",     "naïve",  "NAÏVE"};
  static constexpr std::array<const char*, 9> SEPARATORS{" ", " ", " ", ", ", "; ", "\n", "-", "' ", " — "};
  static constexpr std::array<double, 4> SIMILARITIES{0.91, 0.92, 0.95, 0.99};

  std::mt19937_64 random_;
};

// The rules over texts read once decide every pair as the reference does, whether each text is
// read for one pair or one proposed text is read once and checked against several neighbours.
TEST(ConflictRules, TextsReadOnceDecideAsTheReference) {
  PairMaker maker(20261216);
  std::map<std::string, int> reasons;
  ScriptedModel model{R"({"outcome": "distinct", "reason": "model"})"};
  ConflictResolver resolver(model.fn(), std::make_shared<MneraEngineSettings>());
  for (int round = 0; round < 4000; ++round) {
    const std::string base = maker.text();
    auto proposed = std::make_shared<const ConflictText>(base);
    const std::size_t neighbours = maker.pick(5) + 1;
    for (std::size_t n = 0; n < neighbours; ++n) {
      std::string existing = maker.pick(4) == 0 ? maker.text() : maker.restated(base);
      const double similarity = maker.similarity();
      const auto expected = reference::decide(existing, base, similarity, 0.92);
      reasons[expected ? expected->reason : "model"]++;
      ASSERT_EQ(heuristic_conflict_decision(ConflictText(existing), *proposed, similarity, 0.92), expected)
          << "existing: " << existing << "\nproposed: " << base;
      ASSERT_EQ(heuristic_conflict_decision(existing, base, similarity, 0.92), expected)
          << "existing: " << existing << "\nproposed: " << base;
      if (round % 20 == 0) {
        EXPECT_EQ(test::run_sync(resolver.resolve(memory_with(existing), proposed, similarity)),
                  expected.value_or(ConflictDecision{"distinct", "model"}));
      }
      // The other way round: the restatement proposed against the original.
      ASSERT_EQ(heuristic_conflict_decision(base, existing, similarity, 0.92),
                reference::decide(base, existing, similarity, 0.92))
          << "existing: " << base << "\nproposed: " << existing;
    }
  }
  // The corpus reaches every rule, so that the agreement above says something of each.
  for (const char* reason : {"similarity_below_threshold", "identical", "version_update", "explicit_replacement",
                             "negated_statement", "high_subject_overlap", "model"}) {
    EXPECT_GE(reasons[reason], 50) << reason;
  }
}

// Texts on which lowering changes what the rules read: markers made by lowering letters of other
// scripts, and versions and words in capitals.
TEST(ConflictRules, UnicodeCaseDecidesAsTheReference) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Client v1", "\u212Aeep client V2 NOW"},  // Kelvin sign lowers to k
      {"İNSTEAD of it", "we use İNSTEAD"},       // dotted capital I lowers to i and a combining dot
      {"ΣΊΣΥΦΟΣ not here", "σίσυφος is here"},   // final sigma
      {"STRAẞE", "straße"},                      // capital sharp s lowers to sharp s
      {"ＮＯＷ ｖ２", "ｎｏｗ ｖ２"},            // full-width letters stay full-width
      {"abc \xff def", "ABC \xff DEF"},          // bytes that are no UTF-8
      {"DOESN'T BUILD", "builds"},
      {"alpha beta gamma", "ALPHA BETA GAMMA ZETA"},
  };
  for (const auto& [existing, proposed] : pairs) {
    for (double similarity : {0.91, 0.95}) {
      EXPECT_EQ(heuristic_conflict_decision(ConflictText(existing), ConflictText(proposed), similarity, 0.92),
                reference::decide(existing, proposed, similarity, 0.92))
          << existing << " / " << proposed;
    }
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
