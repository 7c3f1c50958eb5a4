#include "pipeline/conflict.h"

#include <array>
#include <set>

#include "common/json_input.h"
#include "common/json_text.h"
#include "common/regex.h"
#include "common/text.h"
#include "model/tollvex_client.h"

namespace mnera {

const std::string_view CONFLICT_SYSTEM_PROMPT =
    "You settle conflicts between an existing engineering memory and a proposed new memory.\n"
    "Decide one outcome:\n"
    "- distinct: the two memories cover different topics or can coexist.\n"
    "- conflict: the two memories contradict each other.\n"
    "- supersedes: the proposed memory is a newer, temporal update of the existing one, such as "
    "a version upgrade or a change of tool.\n"
    "Answer with strict JSON only: {\"outcome\": \"distinct\" | \"conflict\" | \"supersedes\", "
    "\"reason\": \"<short explanation>\"}.\n"
    "Examples:\n"
    "- existing \"The API runs on Python 3.11\", proposed \"We upgraded the API to Python "
    "3.12\": {\"outcome\": \"supersedes\", \"reason\": \"runtime version upgrade\"}\n"
    "- existing \"The dev server listens on port 3000\", proposed \"The dev server listens on "
    "port 8080\": {\"outcome\": \"conflict\", \"reason\": \"contradicting port numbers\"}";

namespace {

// Substrings, not words: "moreover" holds "over", "known" holds "now", "removed" holds "moved".
constexpr std::array<std::string_view, 8> TEMPORAL_MARKERS{"now",      "switched", "migrated", "moved",
                                                           "replaced", "instead",  "over",     "updated"};
constexpr std::array<std::string_view, 4> REPLACEMENT_MARKERS{"over", "instead", "switched", "migrated"};
constexpr std::array<std::string_view, 6> NEGATION_TERMS{" not ",   " never ",  " no longer ",
                                                         " don't ", " doesnt ", "doesn't "};
constexpr double SUBJECT_OVERLAP_THRESHOLD = 0.55;

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// A "v" and digits standing as a whole word.
bool has_version_token(std::string_view text) {
  static const Regex version(R"((?<!\w)v\d+(?!\w))");
  return version.search(text);
}

// Maximal runs of ASCII lower-case letters and digits.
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

ConflictDecision decision(std::string_view outcome, std::string reason) {
  return {std::string(outcome), std::move(reason)};
}

// The text form of the model's `reason`; empty when it gave none.
std::string reason_text(const nlohmann::json& reason) {
  if (reason.is_null()) return {};
  if (reason.is_string()) return reason.get<std::string>();
  if (reason.is_boolean()) return reason.get<bool>() ? "True" : "False";
  if (reason.is_number_float()) return float_text(reason.get<double>());
  if ((reason.is_array() || reason.is_object()) && reason.empty()) return {};
  return reason.dump();
}

}  // namespace

std::optional<ConflictDecision> heuristic_conflict_decision(std::string_view existing_content,
                                                            std::string_view proposed_content, double similarity,
                                                            double similarity_threshold) {
  if (similarity < similarity_threshold) {
    return decision(CONFLICT_DISTINCT, "similarity_below_threshold");
  }
  std::string existing = to_lower(existing_content);
  std::string proposed = to_lower(proposed_content);
  if (existing == proposed) return decision(CONFLICT_DISTINCT, "identical");

  if (contains_any(proposed, TEMPORAL_MARKERS)) {
    if (has_version_token(existing) && has_version_token(proposed)) {
      return decision(CONFLICT_SUPERSEDES, "version_update");
    }
    if (contains_any(proposed, REPLACEMENT_MARKERS)) {
      return decision(CONFLICT_SUPERSEDES, "explicit_replacement");
    }
  }
  if (contains_any(existing, NEGATION_TERMS) || contains_any(proposed, NEGATION_TERMS)) {
    return decision(CONFLICT_CONFLICT, "negated_statement");
  }
  if (token_overlap(existing, proposed) >= SUBJECT_OVERLAP_THRESHOLD) {
    return decision(CONFLICT_CONFLICT, "high_subject_overlap");
  }
  return std::nullopt;
}

std::string conflict_prompt(std::string_view existing_content, std::string_view proposed_content, double similarity) {
  std::string prompt;
  prompt.append("Existing Memory: ").append(existing_content).append("\n");
  prompt.append("Proposed Memory: ").append(proposed_content).append("\n");
  prompt.append("Similarity Score: ").append(float_text(similarity)).append("\n");
  return prompt;
}

ConflictDecision parse_conflict_answer(std::string_view answer) {
  nlohmann::json payload = parse_json_input_or_discarded<nlohmann::json>(answer);
  if (payload.is_discarded()) return decision(CONFLICT_DISTINCT, "llm_unparseable");
  if (!payload.is_object()) return decision(CONFLICT_DISTINCT, "llm_unknown");
  auto outcome = payload.find("outcome");
  if (outcome == payload.end() || !outcome->is_string()) {
    return decision(CONFLICT_DISTINCT, "llm_unknown");
  }
  const std::string& value = outcome->get_ref<const std::string&>();
  if (value != CONFLICT_CONFLICT && value != CONFLICT_DISTINCT && value != CONFLICT_SUPERSEDES) {
    return decision(CONFLICT_DISTINCT, "llm_unknown");
  }
  auto reason = payload.find("reason");
  std::string text = reason == payload.end() ? std::string() : reason_text(*reason);
  return decision(value, text.empty() ? "llm" : std::move(text));
}

ConflictResolver::ConflictResolver(GenerateTextFn generate_text, std::shared_ptr<const MneraEngineSettings> settings)
    : generate_text_(std::move(generate_text)),
      settings_(settings ? std::move(settings)
                         : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load())) {}

Task<ConflictDecision> ConflictResolver::resolve(StoredMemoryRecord existing, std::string proposed_content,
                                                 double similarity, bool ask_model) const {
  if (auto ruled = heuristic_conflict_decision(existing.content, proposed_content, similarity,
                                               settings_->conflict_similarity_threshold)) {
    co_return *ruled;
  }
  if (!ask_model) co_return decision(CONFLICT_DISTINCT, "llm_unavailable");
  std::string answer;
  try {
    answer = co_await generate_text_(settings_->conflict_model,
                                     conflict_prompt(existing.content, proposed_content, similarity),
                                     std::string(CONFLICT_SYSTEM_PROMPT), std::string("json"));
  } catch (const TollvexClientError&) {
    ConflictDecision unavailable = decision(CONFLICT_DISTINCT, "llm_unavailable");
    unavailable.model_failed = true;
    co_return unavailable;
  }
  co_return parse_conflict_answer(answer);
}

}  // namespace mnera
