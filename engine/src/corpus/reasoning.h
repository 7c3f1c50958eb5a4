// Reasoning over the most important recent memories with the local language model: one insight
// that sums them up (stored as a fact memory), the recurring patterns of execution records
// (stored as a pattern memory) and pairs of memories that contradict each other (answered only).
// Each operation is one model call; a failing, slow or silent model gives the empty answer of
// that operation, never an error. Store errors pass on.
#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "model/model_calls.h"

namespace mnera {

class MemoryStore;
class VectorStore;

// Writer and tags of the memories that reasoning stores.
inline constexpr const char* REASONING_SOURCE_AGENT = "mnera-reasoning";
// The tag that marks execution records for pattern extraction (with a hyphen).
inline constexpr const char* EXECUTION_PATTERN_TAG = "tollvex-execution";
// Project id of reasoning memories when no project is given: a plain id, not the default project.
inline constexpr const char* REASONING_FALLBACK_PROJECT = "global";

struct SynthesisResult {
  std::optional<std::string> insight;
  std::int64_t source_count = 0;
  std::optional<std::string> memory_id;

  // {"insight", "source_count", "memory_id"}
  nlohmann::ordered_json to_json() const;
};

struct PatternResult {
  nlohmann::ordered_json patterns = nlohmann::ordered_json::array();  // as the model gave them
  std::string summary;
  std::optional<std::string> memory_id;

  // {"patterns", "summary", "memory_id"}
  nlohmann::ordered_json to_json() const;
};

struct ContradictionItem {
  nlohmann::ordered_json memory_ids;  // the two ids as the model gave them
  std::string conflict;
  double confidence = 0.5;

  // {"memory_ids", "conflict", "confidence"}
  nlohmann::ordered_json to_json() const;
};

struct ContradictionResult {
  std::vector<ContradictionItem> contradictions;
  std::int64_t memories_analyzed = 0;

  // {"contradictions", "memories_analyzed"}
  nlohmann::ordered_json to_json() const;
};

// The patterns and summary read from a pattern answer: not JSON or not an object reads as an
// empty object; `patterns` that is not a list reads as empty; a `summary` that is absent is the
// whole answer, null is empty, and any other non-text is its JSON text.
struct ParsedPatterns {
  nlohmann::ordered_json patterns = nlohmann::ordered_json::array();
  std::string summary;
};
ParsedPatterns parse_pattern_answer(const std::string& answer);

// The content of a pattern memory: "Execution patterns: " and the summary, then one "- " line per
// pattern (a non-text pattern written as its JSON text).
std::string pattern_memory_content(const ParsedPatterns& parsed);

// The kept items of a contradiction answer: objects whose `memory_ids` holds exactly two entries
// and whose `confidence`, when present, reads as a finite number (numeric text counts).
std::vector<ContradictionItem> parse_contradiction_answer(const std::string& answer);

class ReasoningService {
 public:
  static constexpr double DEFAULT_LLM_TIMEOUT_SECONDS = 8.0;
  static constexpr double MIN_LLM_TIMEOUT_SECONDS = 0.1;

  // `model` names the generation model; `embed_query` embeds the synthesised insight;
  // `generate_id` is kept for the callers' symmetry (new memories get fresh UUID version 4 ids).
  // A time limit below 0.1 seconds becomes 0.1.
  ReasoningService(std::shared_ptr<MemoryStore> memory_store, std::shared_ptr<VectorStore> vector_store,
                   GenerateTextFn generate_text, std::string model, EmbedTextFn embed_query,
                   std::function<std::string()> generate_id, double llm_timeout_seconds = DEFAULT_LLM_TIMEOUT_SECONDS);

  // One insight over the `limit` most important recent memories (of the project when given),
  // stored once as a fact memory with a vector.
  Task<SynthesisResult> synthesize(std::optional<std::string> project_id = std::nullopt, int limit = 40);
  // The recurring patterns of the execution records (else of all recent memories), stored once
  // as a pattern memory without a vector.
  Task<PatternResult> extract_patterns(std::optional<std::string> project_id = std::nullopt, int limit = 60);
  // Pairs of recent memories whose claims cannot both hold; nothing is stored.
  Task<ContradictionResult> detect_contradictions(std::optional<std::string> project_id = std::nullopt, int limit = 80);

 private:
  // The answer of one model call, or nullopt when it failed or ran out of time.
  Task<std::optional<std::string>> generate(std::string prompt, std::string system_prompt,
                                            std::optional<std::string> output_format);

  const std::shared_ptr<MemoryStore> memory_store_;
  const std::shared_ptr<VectorStore> vector_store_;
  const GenerateTextFn generate_text_;
  const std::string model_;
  const EmbedTextFn embed_query_;
  const std::function<std::string()> generate_id_;
  const double llm_timeout_seconds_;
};

}  // namespace mnera
