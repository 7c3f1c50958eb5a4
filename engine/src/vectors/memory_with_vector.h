// Storing a new memory row together with its vector, for writers outside the ingest path (merged
// and imported memories).
#pragma once
#include <optional>
#include <vector>

#include "common/async.h"
#include "core/models.h"

namespace mnera {

class MemoryStore;
class VectorStore;

// Inserts `record`. With an embedding, its vector goes first, so that `embedding_id` (set to the
// record's own id) names a vector that exists; a vector the store refuses is logged and the
// memory is stored without one. When the insert fails, the new vector is removed again and the
// insert's error is rethrown.
Task<void> insert_memory_with_vector(MemoryStore& memory_store, VectorStore& vector_store, StoredMemoryRecord& record,
                                     std::optional<std::vector<float>> embedding);

}  // namespace mnera
