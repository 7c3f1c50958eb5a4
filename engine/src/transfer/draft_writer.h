// Stores the memory drafts of the instruction-file importers: one memory per draft whose content
// hash is new, archived memories counting as present. Used by the foreign-import and onboarding
// routes.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "common/async.h"
#include "core/models.h"
#include "model/model_calls.h"

namespace mnera {

class MemoryStore;
class VectorStore;

// One writer per request: after the first failed embedding it stops asking the local-model
// service, so a request of many drafts does not wait on a service that is down once per draft.
class DraftWriter {
 public:
  struct Collaborators {
    std::shared_ptr<MemoryStore> memory_store;
    std::shared_ptr<VectorStore> vector_store;
    EmbedTextFn embed_text;
    std::function<std::string()> generate_id = {};  // default: a new UUID version 4
  };

  explicit DraftWriter(Collaborators collaborators);

  // Stores the draft unless a memory with the hash of its content exists (then false); the hash
  // the draft carries is not used. The memory takes that hash (of the content as the draft holds
  // it, before redaction), the draft's type, importance, writer and tags, its content with secrets
  // redacted, and the draft's project id or else `fallback_project_id`; it is created and updated
  // now, with no session. When the model service embeds the content, its vector is stored and
  // embedding_id is the memory's id; a failed embedding or vector write is logged and the memory
  // is stored without one. Store errors propagate (a vector already written is removed again).
  Task<bool> store(MemoryDraft draft, std::string fallback_project_id);

 private:
  // The embedding of `content`, or nullopt after a model failure (logged).
  Task<std::optional<std::vector<float>>> try_embed(std::string content);

  const std::shared_ptr<MemoryStore> memory_store_;
  const std::shared_ptr<VectorStore> vector_store_;
  const EmbedTextFn embed_text_;
  const std::function<std::string()> generate_id_;
  bool model_failed_ = false;
};

}  // namespace mnera
