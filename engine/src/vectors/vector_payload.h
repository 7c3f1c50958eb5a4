// The payload that goes with a memory's vector into the vector store.
#pragma once
#include <nlohmann/json.hpp>

#include "core/models.h"

namespace mnera {

// {"memory_type", "project_id", "source_agent", "importance", "created_at", "is_archived",
//  "supersedes", "tags"} of the memory as it is now.
nlohmann::ordered_json memory_vector_payload(const StoredMemoryRecord& memory);

}  // namespace mnera
