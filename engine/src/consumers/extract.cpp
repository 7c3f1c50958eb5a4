#include "consumers/extract.h"

#include <cmath>

#include "common/ids.h"
#include "common/json_input.h"
#include "common/text.h"
#include "consumers/event_metadata.h"
#include "core/config.h"

namespace mnera {

const std::string_view EXTRACTION_SYSTEM_PROMPT =
    R"(You extract durable engineering memories from coding-agent conversations.
Answer with strict JSON in exactly this shape:
{"memories": [{"content": "<one self-contained statement>", "memory_type": "<type>", "importance": <0.0 to 1.0>, "tags": ["<tag>", ...]}]}
memory_type must be one of: decision, error, pattern, entity, preference, context, fact.

Examples:
Input: "We picked Postgres over MongoDB for billing because we need multi-row transactions."
Answer: {"memories": [{"content": "Billing uses Postgres rather than MongoDB because it needs multi-row transactions.", "memory_type": "decision", "importance": 0.9, "tags": ["database", "billing"]}]}

Input: "The release script failed on Windows because it joined paths with '/'; os.path.join fixed it."
Answer: {"memories": [{"content": "Build and release scripts must join paths with os.path.join, not '/', to work on Windows and Linux alike.", "memory_type": "pattern", "importance": 0.7, "tags": ["cross-platform", "build"]}]}

Input: "An API key was committed in settings.py; we revoked it and load it from the environment now."
Answer: {"memories": [{"content": "Never commit API keys: one leaked through settings.py and had to be revoked; keys are read from the environment.", "memory_type": "error", "importance": 1.0, "tags": ["security", "credentials"]}]}

Input: "Thanks, that's all for today!"
Answer: {"memories": []}

Extract only what is worth storing for future recall. Skip pleasantries, filler and small talk.
When nothing qualifies, answer {"memories": []}.)";

std::int64_t extraction_token_count(std::string_view content) {
  const auto words = static_cast<double>(split_whitespace(strip(content)).size());
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(words * 1.3)));
}

ConversationExtractor::ConversationExtractor(GenerateTextFn generate,
                                             std::shared_ptr<const MneraEngineSettings> settings)
    : generate_(std::move(generate)),
      settings_(settings ? std::move(settings) : std::make_shared<const MneraEngineSettings>()) {}

Task<std::vector<ExtractedMemoryCandidate>> ConversationExtractor::extract_memories(MneraEventModel event) {
  const std::string conversation = strip(event.content);
  if (conversation.empty()) co_return std::vector<ExtractedMemoryCandidate>{};

  std::string prompt = "Extract the durable engineering memories from this coding-agent conversation.\n";
  prompt += "Project: " + metadata_text(event.metadata, "project", "default") + "\n";
  prompt += "Source session: " + metadata_text(event.metadata, "source_session", "unknown") + "\n";
  prompt += "Source agent: " + event.source + "\n";
  prompt += "Conversation:\n" + conversation + "\n";

  const std::string answer =
      co_await generate_(settings_->extract_model, std::move(prompt), std::string(EXTRACTION_SYSTEM_PROMPT), "json");
  nlohmann::ordered_json parsed = parse_json_input_or_discarded(answer);
  if (parsed.is_discarded()) co_return std::vector<ExtractedMemoryCandidate>{};

  std::vector<ExtractedMemoryCandidate> candidates;
  for (auto& candidate : ExtractionResponse::from_json(parsed).memories) {
    if (!strip(candidate.content).empty()) candidates.push_back(std::move(candidate));
  }
  co_return candidates;
}

ExtractConsumer::ExtractConsumer(ConversationExtractor extractor, PublishEventFn publish,
                                 std::function<std::string()> generate_id)
    : extractor_(std::move(extractor)),
      publish_(std::move(publish)),
      generate_id_(generate_id ? std::move(generate_id) : std::function<std::string()>(uuid4)) {}

Task<int> ExtractConsumer::process_event(MneraEventModel event) {
  const auto candidates = co_await extractor_.extract_memories(event);
  const auto* project = metadata_member(event.metadata, "project");
  const auto* source_session = metadata_member(event.metadata, "source_session");
  for (const auto& candidate : candidates) {
    MneraEventModel write;
    write.id = generate_id_();
    write.source = event.source;
    write.event_type = "memory_write";
    write.content = candidate.content;
    write.content_hash = content_hash(candidate.content);
    write.token_count = extraction_token_count(candidate.content);
    write.timestamp = event.timestamp;
    write.metadata = {{"memory_type", candidate.memory_type},
                      {"importance", candidate.importance},
                      {"tags", candidate.tags},
                      {"project", project ? *project : nlohmann::ordered_json("default")},
                      {"source_session", source_session ? *source_session : nlohmann::ordered_json(nullptr)},
                      {"source_event_id", event.id}};
    co_await publish_(std::string(SUBJECT_MEMORY_WRITE), std::move(write));
  }
  co_return static_cast<int>(candidates.size());
}

}  // namespace mnera
