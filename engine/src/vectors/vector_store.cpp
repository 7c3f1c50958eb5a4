#include "vectors/vector_store.h"

namespace mnera {

nlohmann::ordered_json memory_vector_payload(const StoredMemoryRecord& record) {
  return {{"memory_type", record.memory_type},
          {"project_id", record.project_id},
          {"source_agent", record.source_agent},
          {"importance", record.importance},
          {"created_at", record.created_at},
          {"is_archived", record.is_archived},
          {"supersedes", record.supersedes ? nlohmann::ordered_json(*record.supersedes) : nullptr},
          {"tags", record.tags}};
}

}  // namespace mnera
