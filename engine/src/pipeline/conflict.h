// The conflict resolver of the write path: decides whether a new memory and a stored neighbour
// can stand side by side, contradict each other, or whether the new one replaces the old one.
// Cheap text rules first; only when they cannot decide is a local model asked.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "core/config.h"
#include "core/models.h"
#include "model/model_calls.h"

namespace mnera {

// The three outcomes of a decision.
inline constexpr std::string_view CONFLICT_DISTINCT = "distinct";
inline constexpr std::string_view CONFLICT_CONFLICT = "conflict";
inline constexpr std::string_view CONFLICT_SUPERSEDES = "supersedes";

// outcome: "distinct", "conflict" or "supersedes"; reason: the rule's reason text or the model's.
struct ConflictDecision {
  std::string outcome;
  std::string reason;
  // The model was asked and did not answer (time-out or unreachable).
  bool model_failed = false;

  bool operator==(const ConflictDecision&) const = default;
};

// The system prompt of the model call.
extern const std::string_view CONFLICT_SYSTEM_PROMPT;

// The decision of the text rules alone, or nullopt when they leave it to the model.
std::optional<ConflictDecision> heuristic_conflict_decision(std::string_view existing_content,
                                                            std::string_view proposed_content, double similarity,
                                                            double similarity_threshold);

// The prompt sent to the model for one pair (three lines, each ended by "\n").
std::string conflict_prompt(std::string_view existing_content, std::string_view proposed_content, double similarity);

// Reads the model's answer text into a decision (distinct "llm_unparseable" / "llm_unknown" for
// answers that are not JSON or name no known outcome).
ConflictDecision parse_conflict_answer(std::string_view answer);

class ConflictResolver {
 public:
  // Null settings: the defaults.
  explicit ConflictResolver(GenerateTextFn generate_text,
                            std::shared_ptr<const MneraEngineSettings> settings = nullptr);

  // Decides the pair (`similarity` as the vector search reported it, higher is closer). Absorbs
  // TollvexClientError as distinct "llm_unavailable" (with model_failed set); any other error of
  // the model call passes on. With `ask_model` false a pair the rules leave open is distinct
  // "llm_unavailable" without a model call.
  Task<ConflictDecision> resolve(StoredMemoryRecord existing, std::string proposed_content, double similarity,
                                 bool ask_model = true) const;
  // Below this similarity resolve() finds every pair distinct, so a caller need not load the
  // existing memory to ask.
  double similarity_threshold() const { return settings_->conflict_similarity_threshold; }

 private:
  const GenerateTextFn generate_text_;
  const std::shared_ptr<const MneraEngineSettings> settings_;
};

}  // namespace mnera
