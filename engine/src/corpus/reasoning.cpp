#include "corpus/reasoning.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <spdlog/spdlog.h>

#include "common/ids.h"
#include "common/json_input.h"
#include "common/json_text.h"
#include "common/json_values.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "common/validation.h"
#include "core/models.h"
#include "model/generate_within.h"
#include "store/memory_store.h"
#include "vectors/vector_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* SYNTHESIS_SYSTEM_PROMPT =
    "You read the memories that coding agents keep about their work and name the main lesson "
    "they teach together. Answer with one short paragraph of plain text, without Markdown, "
    "headings or lists.";
constexpr const char* PATTERNS_SYSTEM_PROMPT =
    "You read the execution records of coding agents and name their recurring patterns: what "
    "works, what keeps failing and what to improve. Answer with a JSON object with \"patterns\" "
    "(a list of short texts, one pattern each) and \"summary\" (one short text).";
constexpr const char* CONTRADICTIONS_SYSTEM_PROMPT =
    "You read the memories that coding agents keep and find pairs whose claims cannot both hold. "
    "Answer with a JSON array of objects with \"memory_ids\" (the ids of the two memories), "
    "\"conflict\" (what the two claim that clashes) and \"confidence\" (a number from 0 to 1). "
    "Answer [] when nothing contradicts.";

constexpr const char* NO_PATTERN_MEMORIES = "No memories available for pattern extraction.";
constexpr const char* PATTERNS_UNAVAILABLE = "Pattern extraction unavailable right now.";

constexpr double SYNTHESIS_IMPORTANCE = 0.75;
constexpr double PATTERN_IMPORTANCE = 0.8;

std::optional<MemoryFilterModel> project_filter(const std::optional<std::string>& project_id,
                                                std::vector<std::string> tags = {}) {
  if (!project_id && tags.empty()) return std::nullopt;
  MemoryFilterModel filter;
  filter.project_id = project_id;
  filter.tags = std::move(tags);
  return filter;
}

// A memory written by reasoning, created and updated now.
StoredMemoryRecord reasoning_memory(std::string content, std::string hash, std::string memory_type, double importance,
                                    const std::optional<std::string>& project_id, std::vector<std::string> tags) {
  StoredMemoryRecord record;
  record.id = uuid4();
  record.content = std::move(content);
  record.content_hash = std::move(hash);
  record.memory_type = std::move(memory_type);
  record.importance = importance;
  record.source_agent = REASONING_SOURCE_AGENT;
  record.project_id = project_id.value_or(REASONING_FALLBACK_PROJECT);
  record.tags = std::move(tags);
  record.created_at = format_offset(now_utc());
  record.updated_at = record.created_at;
  record.access_count = 0;
  record.is_archived = false;
  return record;
}

// The confidence of a contradiction item: 0.5 when absent, a number, or a text that reads as one;
// nullopt drops the item.
std::optional<double> confidence_of(const ojson& item) {
  auto it = item.find("confidence");
  if (it == item.end()) return 0.5;
  std::optional<double> value;
  if (it->is_number())
    value = it->get<double>();
  else if (it->is_boolean())
    value = it->get<bool>() ? 1.0 : 0.0;
  else if (it->is_string())
    value = parse_float_text(it->get<std::string>());
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace

ojson SynthesisResult::to_json() const {
  return {{"insight", json_or_null(insight)}, {"source_count", source_count}, {"memory_id", json_or_null(memory_id)}};
}

ojson PatternResult::to_json() const {
  return {{"patterns", patterns}, {"summary", summary}, {"memory_id", json_or_null(memory_id)}};
}

ojson ContradictionItem::to_json() const {
  return {{"memory_ids", memory_ids}, {"conflict", conflict}, {"confidence", confidence}};
}

ojson ContradictionResult::to_json() const {
  ojson items = ojson::array();
  for (const auto& item : contradictions) items.push_back(item.to_json());
  return {{"contradictions", std::move(items)}, {"memories_analyzed", memories_analyzed}};
}

ParsedPatterns parse_pattern_answer(const std::string& answer) {
  ojson data = strip(answer).empty() ? ojson::object() : parse_json_input_or_discarded(answer);
  if (!data.is_object()) data = ojson::object();
  ParsedPatterns parsed;
  if (auto it = data.find("patterns"); it != data.end() && it->is_array()) parsed.patterns = *it;
  auto summary = data.find("summary");
  parsed.summary = summary == data.end() ? answer : text_of(*summary);
  return parsed;
}

std::string pattern_memory_content(const ParsedPatterns& parsed) {
  std::string content = "Execution patterns: " + parsed.summary;
  if (!parsed.patterns.empty()) {
    content += "\n";
    bool first = true;
    for (const auto& pattern : parsed.patterns) {
      if (!first) content += "\n";
      first = false;
      content += "- " + text_of(pattern);
    }
  }
  return content;
}

std::vector<ContradictionItem> parse_contradiction_answer(const std::string& answer) {
  ojson data = strip(answer).empty() ? ojson::array() : parse_json_input_or_discarded(answer);
  std::vector<ContradictionItem> items;
  if (!data.is_array()) return items;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    auto ids = entry.find("memory_ids");
    if (ids == entry.end() || !ids->is_array() || ids->size() != 2) continue;
    auto confidence = confidence_of(entry);
    if (!confidence) continue;
    ContradictionItem item;
    item.memory_ids = *ids;
    auto conflict = entry.find("conflict");
    item.conflict = conflict == entry.end() ? "" : text_of(*conflict);
    item.confidence = *confidence;
    items.push_back(std::move(item));
  }
  return items;
}

ReasoningService::ReasoningService(std::shared_ptr<MemoryStore> memory_store, std::shared_ptr<VectorStore> vector_store,
                                   GenerateTextFn generate_text, std::string model, EmbedTextFn embed_query,
                                   std::function<std::string()> generate_id, double llm_timeout_seconds)
    : memory_store_(std::move(memory_store)),
      vector_store_(std::move(vector_store)),
      generate_text_(std::move(generate_text)),
      model_(std::move(model)),
      embed_query_(std::move(embed_query)),
      generate_id_(std::move(generate_id)),
      llm_timeout_seconds_(std::max(llm_timeout_seconds, MIN_LLM_TIMEOUT_SECONDS)) {}

Task<std::optional<std::string>> ReasoningService::generate(std::string prompt, std::string system_prompt,
                                                            std::optional<std::string> output_format) {
  try {
    co_return co_await generate_within(generate_text_, seconds_limit(llm_timeout_seconds_), model_, std::move(prompt),
                                       std::move(system_prompt), std::move(output_format));
  } catch (const std::exception& e) {
    spdlog::warn("Reasoning model call failed: {}", e.what());
  }
  co_return std::nullopt;
}

Task<SynthesisResult> ReasoningService::synthesize(std::optional<std::string> project_id, int limit) {
  auto memories = co_await memory_store_->list_recent_memories(limit, project_filter(project_id), false);
  SynthesisResult result;
  if (memories.empty()) co_return result;
  result.source_count = static_cast<std::int64_t>(memories.size());

  std::string prompt = "Recent memories:\n";
  for (const auto& memory : memories) prompt += "- [" + memory.memory_type + "] " + memory.content + "\n";
  prompt += "\nWhat is the one insight that these memories teach together?";
  auto answer = co_await generate(std::move(prompt), SYNTHESIS_SYSTEM_PROMPT, "text");
  if (!answer || strip(*answer).empty()) co_return result;

  std::string insight = strip(*answer);
  std::string hash = content_hash(insight);
  result.insight = insight;
  if (auto existing = co_await memory_store_->find_by_hash(hash)) {
    result.memory_id = existing->id;
    co_return result;
  }
  StoredMemoryRecord record = reasoning_memory(insight, hash, "fact", SYNTHESIS_IMPORTANCE, project_id,
                                               {"agent-stack", "auto-synthesis", "reasoning"});
  co_await memory_store_->insert_memory(record);
  result.memory_id = record.id;

  try {
    std::vector<float> vector = co_await embed_query_(insight);
    ojson payload = {{"memory_type", record.memory_type},
                     {"project_id", record.project_id},
                     {"source_agent", record.source_agent},
                     {"importance", record.importance},
                     {"created_at", record.created_at},
                     {"is_archived", false},
                     {"supersedes", nullptr},
                     {"tags", record.tags}};
    co_await vector_store_->upsert_memory_embedding(record.id, std::move(vector), std::move(payload));
  } catch (const std::exception& e) {
    spdlog::warn("Synthesised memory {} stays without a vector: {}", record.id, e.what());
  }
  co_return result;
}

Task<PatternResult> ReasoningService::extract_patterns(std::optional<std::string> project_id, int limit) {
  std::optional<MemoryFilterModel> executions = project_filter(project_id, {EXECUTION_PATTERN_TAG});
  auto memories = co_await memory_store_->list_recent_memories(limit, std::move(executions), false);
  if (memories.empty()) {
    memories = co_await memory_store_->list_recent_memories(limit, project_filter(project_id), false);
  }
  PatternResult result;
  if (memories.empty()) {
    result.summary = NO_PATTERN_MEMORIES;
    co_return result;
  }

  std::string prompt = "Execution records:\n";
  for (const auto& memory : memories) {
    std::string tags;
    for (const auto& tag : memory.tags) tags += (tags.empty() ? "" : ",") + tag;
    prompt += "- [" + memory.memory_type + "] " + tags + " | " + memory.content + "\n";
  }
  prompt += "\nName the recurring patterns of these records as JSON with \"patterns\" and \"summary\".";
  auto answer = co_await generate(std::move(prompt), PATTERNS_SYSTEM_PROMPT, "json");
  if (!answer) {
    result.summary = PATTERNS_UNAVAILABLE;
    co_return result;
  }

  ParsedPatterns parsed = parse_pattern_answer(*answer);
  result.patterns = parsed.patterns;
  result.summary = parsed.summary;
  if (result.summary.empty()) co_return result;

  std::string content = pattern_memory_content(parsed);
  std::string hash = content_hash(content);
  if (auto existing = co_await memory_store_->find_by_hash(hash)) {
    result.memory_id = existing->id;
    co_return result;
  }
  StoredMemoryRecord record = reasoning_memory(std::move(content), hash, "pattern", PATTERN_IMPORTANCE, project_id,
                                               {"agent-stack", "auto-patterns", "reasoning", EXECUTION_PATTERN_TAG});
  co_await memory_store_->insert_memory(record);
  result.memory_id = record.id;
  co_return result;
}

Task<ContradictionResult> ReasoningService::detect_contradictions(std::optional<std::string> project_id, int limit) {
  auto memories = co_await memory_store_->list_recent_memories(limit, project_filter(project_id), false);
  ContradictionResult result;
  result.memories_analyzed = static_cast<std::int64_t>(memories.size());
  if (memories.empty()) co_return result;

  std::string prompt = "Memories, one JSON object a line:\n";
  for (const auto& memory : memories) {
    prompt += json_text(ojson{{"id", memory.id}, {"content", memory.content}}, {.compact = true}) + "\n";
  }
  prompt += "\nList the pairs that contradict each other as a JSON array.";
  auto answer = co_await generate(std::move(prompt), CONTRADICTIONS_SYSTEM_PROMPT, "json");
  if (answer) result.contradictions = parse_contradiction_answer(*answer);
  co_return result;
}

}  // namespace mnera
