// The conflict resolver of the write path: decides whether a new memory and a stored neighbour
// can stand side by side, contradict each other, or whether the new one replaces the old one.
// Cheap text rules first; only when they cannot decide is a local model asked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What the text rules read of one text, taken once: its lower-case form (ICU's root locale), which
// markers it holds, and its words (maximal runs of ASCII lower-case letters and digits), so that a
// text checked against several neighbours is lowered and scanned once, and each pair costs about
// the smaller word set. The word set is made on first need, so one instance is used by one thread
// at a time.
class ConflictText {
 public:
  explicit ConflictText(std::string_view content);
  ConflictText(const ConflictText&) = delete;
  ConflictText& operator=(const ConflictText&) = delete;

  const std::string& content() const { return content_; }
  const std::string& lowered() const { return lowered_; }
  // A temporal marker ("now", "switched", ...), a replacement marker ("over", "instead", ...), a
  // negation (" not ", " no longer ", ...), a version token ("v" and digits as a whole word).
  bool temporal() const { return temporal_; }
  bool replacement() const { return replacement_; }
  bool negation() const { return negation_; }
  bool version() const { return version_; }
  // Shared words over all words of the two texts (1 as the denominator when both have none).
  double word_overlap(const ConflictText& other) const;

  // One distinct word in a table of open addressing: its hash and where it stands in `lowered_`
  // (length 0: an empty slot).
  struct WordSlot {
    std::uint64_t hash = 0;
    std::size_t at = 0;
    std::size_t length = 0;
  };

 private:
  // The table of the distinct words, made on first need.
  const std::vector<WordSlot>& words() const;
  bool has_word(std::string_view word, std::uint64_t hash) const;

  std::string content_;
  std::string lowered_;
  bool temporal_ = false;
  bool replacement_ = false;
  bool negation_ = false;
  bool version_ = false;
  mutable bool words_made_ = false;
  mutable std::vector<WordSlot> words_;
  mutable std::size_t word_count_ = 0;
};

// The decision of the text rules alone, or nullopt when they leave it to the model.
std::optional<ConflictDecision> heuristic_conflict_decision(const ConflictText& existing, const ConflictText& proposed,
                                                            double similarity, double similarity_threshold);
// The same for two texts read once each.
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
  // The same with the proposed text read once for all of its neighbours.
  Task<ConflictDecision> resolve(StoredMemoryRecord existing, std::shared_ptr<const ConflictText> proposed,
                                 double similarity, bool ask_model = true) const;
  // Below this similarity resolve() finds every pair distinct, so a caller need not load the
  // existing memory to ask.
  double similarity_threshold() const { return settings_->conflict_similarity_threshold; }

 private:
  const GenerateTextFn generate_text_;
  const std::shared_ptr<const MneraEngineSettings> settings_;
};

}  // namespace mnera
