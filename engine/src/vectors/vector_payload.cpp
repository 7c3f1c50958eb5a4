#include "vectors/vector_payload.h"

namespace mnera {

nlohmann::ordered_json memory_vector_payload(const StoredMemoryRecord& memory) {
  return {{"memory_type", memory.memory_type},
          {"project_id", memory.project_id},
          {"source_agent", memory.source_agent},
          {"importance", memory.importance},
          {"created_at", memory.created_at},
          {"is_archived", memory.is_archived},
          {"supersedes", memory.supersedes ? nlohmann::ordered_json(*memory.supersedes) : nullptr},
          {"tags", memory.tags}};
}

}  // namespace mnera
