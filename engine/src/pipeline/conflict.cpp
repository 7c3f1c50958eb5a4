#include "pipeline/conflict.h"

#include <array>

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

// ICU's root lower-casing; text of ASCII alone lowers byte by byte to the same bytes.
std::string lowered_text(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return to_lower(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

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

ConflictText::ConflictText(std::string_view content)
    : content_(content),
      lowered_(lowered_text(content)),
      temporal_(contains_any(lowered_, TEMPORAL_MARKERS)),
      replacement_(contains_any(lowered_, REPLACEMENT_MARKERS)),
      negation_(contains_any(lowered_, NEGATION_TERMS)),
      version_(has_version_token(lowered_)) {}

const std::unordered_set<std::string_view>& ConflictText::words() const {
  if (words_) return *words_;
  auto& words = words_.emplace();
  const std::string_view text = lowered_;
  for (std::size_t at = 0; at < text.size();) {
    if (!is_word_byte(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_word_byte(text[end])) ++end;
    words.insert(text.substr(at, end - at));
    at = end;
  }
  return words;
}

double ConflictText::word_overlap(const ConflictText& other) const {
  const auto& mine = words();
  const auto& theirs = other.words();
  const auto& fewer = mine.size() <= theirs.size() ? mine : theirs;
  const auto& more = mine.size() <= theirs.size() ? theirs : mine;
  std::size_t shared = 0;
  for (std::string_view word : fewer) shared += more.count(word);
  std::size_t combined = mine.size() + theirs.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(combined == 0 ? 1 : combined);
}

std::optional<ConflictDecision> heuristic_conflict_decision(const ConflictText& existing, const ConflictText& proposed,
                                                            double similarity, double similarity_threshold) {
  if (similarity < similarity_threshold) {
    return decision(CONFLICT_DISTINCT, "similarity_below_threshold");
  }
  if (existing.lowered() == proposed.lowered()) return decision(CONFLICT_DISTINCT, "identical");

  if (proposed.temporal()) {
    if (existing.version() && proposed.version()) {
      return decision(CONFLICT_SUPERSEDES, "version_update");
    }
    if (proposed.replacement()) {
      return decision(CONFLICT_SUPERSEDES, "explicit_replacement");
    }
  }
  if (existing.negation() || proposed.negation()) {
    return decision(CONFLICT_CONFLICT, "negated_statement");
  }
  if (existing.word_overlap(proposed) >= SUBJECT_OVERLAP_THRESHOLD) {
    return decision(CONFLICT_CONFLICT, "high_subject_overlap");
  }
  return std::nullopt;
}

std::optional<ConflictDecision> heuristic_conflict_decision(std::string_view existing_content,
                                                            std::string_view proposed_content, double similarity,
                                                            double similarity_threshold) {
  if (similarity < similarity_threshold) {
    return decision(CONFLICT_DISTINCT, "similarity_below_threshold");
  }
  return heuristic_conflict_decision(ConflictText(existing_content), ConflictText(proposed_content), similarity,
                                     similarity_threshold);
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
  co_return co_await resolve(std::move(existing), std::make_shared<const ConflictText>(proposed_content), similarity,
                             ask_model);
}

Task<ConflictDecision> ConflictResolver::resolve(StoredMemoryRecord existing,
                                                 std::shared_ptr<const ConflictText> proposed, double similarity,
                                                 bool ask_model) const {
  const double threshold = settings_->conflict_similarity_threshold;
  // Below the threshold the texts are not read at all.
  std::optional<ConflictDecision> ruled =
      similarity < threshold
          ? decision(CONFLICT_DISTINCT, "similarity_below_threshold")
          : heuristic_conflict_decision(ConflictText(existing.content), *proposed, similarity, threshold);
  if (ruled) co_return *ruled;
  if (!ask_model) co_return decision(CONFLICT_DISTINCT, "llm_unavailable");
  std::string answer;
  try {
    answer = co_await generate_text_(settings_->conflict_model,
                                     conflict_prompt(existing.content, proposed->content(), similarity),
                                     std::string(CONFLICT_SYSTEM_PROMPT), std::string("json"));
  } catch (const TollvexClientError&) {
    ConflictDecision unavailable = decision(CONFLICT_DISTINCT, "llm_unavailable");
    unavailable.model_failed = true;
    co_return unavailable;
  }
  co_return parse_conflict_answer(answer);
}

}  // namespace mnera
