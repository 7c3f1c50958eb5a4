#include "transfer/draft_writer.h"

#include <spdlog/spdlog.h>

#include "common/ids.h"
#include "common/secrets.h"
#include "common/time_iso.h"
#include "store/memory_store.h"
#include "vectors/memory_with_vector.h"
#include "vectors/vector_store.h"

namespace mnera {

DraftWriter::DraftWriter(Collaborators c)
    : memory_store_(std::move(c.memory_store)),
      vector_store_(std::move(c.vector_store)),
      embed_text_(std::move(c.embed_text)),
      generate_id_(c.generate_id ? std::move(c.generate_id) : std::function<std::string()>(uuid4)) {}

Task<std::optional<std::vector<float>>> DraftWriter::try_embed(std::string content) {
  if (model_failed_ || !embed_text_) co_return std::nullopt;
  std::optional<std::string> failure;
  try {
    std::vector<float> embedding = co_await embed_text_(std::move(content));
    co_return std::optional<std::vector<float>>(std::move(embedding));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  model_failed_ = true;
  spdlog::warn("Imported memories are stored without vectors: embedding failed: {}", *failure);
  co_return std::nullopt;
}

Task<bool> DraftWriter::store(MemoryDraft draft, std::string fallback_project_id) {
  // The hash a draft brings is not taken on trust: under another text's hash it would make a
  // later write of that text answer as a duplicate of this memory.
  std::string hash = content_hash(draft.content);
  auto existing = co_await memory_store_->find_by_hash(hash);
  if (existing) co_return false;

  const std::string now = format_wire(now_utc());
  StoredMemoryRecord record;
  record.id = generate_id_();
  record.content = redact_sensitive_content(draft.content).first;
  record.content_hash = std::move(hash);
  record.memory_type = std::move(draft.memory_type);
  record.importance = draft.importance;
  record.source_agent = std::move(draft.source_agent);
  record.project_id = draft.project_id ? std::move(*draft.project_id) : std::move(fallback_project_id);
  record.tags = std::move(draft.tags);
  record.created_at = now;
  record.updated_at = now;

  co_await insert_memory_with_vector(*memory_store_, *vector_store_, record, co_await try_embed(record.content));
  co_return true;
}

}  // namespace mnera
