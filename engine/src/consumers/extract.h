// Turning coding-agent conversations into memory-write events through a local model.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus.h"
#include "common/async.h"
#include "core/models.h"
#include "model/model_calls.h"

namespace mnera {

struct MneraEngineSettings;

// The fixed system prompt of the extraction call.
extern const std::string_view EXTRACTION_SYSTEM_PROMPT;

// The size estimate of an extracted memory's event: white-space separated words of the trimmed
// content times 1.3, rounded up, at least 1.
std::int64_t extraction_token_count(std::string_view content);

// Asks a local model for the durable engineering memories of one conversation event.
class ConversationExtractor {
 public:
  // Null settings: the defaults (EXTRACT_MODEL "qwen3:8b").
  explicit ConversationExtractor(GenerateTextFn generate,
                                 std::shared_ptr<const MneraEngineSettings> settings = nullptr);

  // The candidates with non-blank content, in the model's order. Blank content: none, without a
  // model call. An answer that is not JSON gives none; JSON of another shape throws
  // ValidationError; model errors propagate.
  Task<std::vector<ExtractedMemoryCandidate>> extract_memories(MneraEventModel event);

 private:
  const GenerateTextFn generate_;
  const std::shared_ptr<const MneraEngineSettings> settings_;
};

// Publishes every memory extracted from a conversation as a "memory_write" event on
// "mnera.memory.write", for the write path to store.
class ExtractConsumer {
 public:
  ExtractConsumer(ConversationExtractor extractor, PublishEventFn publish,
                  std::function<std::string()> generate_id = {});

  // The number of candidates published. Candidates published before a failed publish stay
  // published.
  Task<int> process_event(MneraEventModel event);

 private:
  ConversationExtractor extractor_;
  const PublishEventFn publish_;
  const std::function<std::string()> generate_id_;
};

}  // namespace mnera
