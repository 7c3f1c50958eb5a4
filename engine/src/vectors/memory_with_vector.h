// A memory row together with its vector, for every road that stores memories (the memory writer,
// merged and imported memories) or reads them with their vectors (recall's search, the recall
// cache's writes): one transaction where the embedded stores share a connection, else the vector
// first and then the row.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "core/models.h"
#include "vectors/vector_store.h"

namespace mnera {

class MemoryRowJobs;
class MemoryStore;
class SqliteVectorStore;
class VectorStore;

// The embedded memory store and vector index when they share one connection, so that a memory
// row and its vector are written in one transaction; empty for any other pair of stores.
class JointRowVectorWrite {
 public:
  JointRowVectorWrite(MemoryStore& memory_store, VectorStore* vector_store);
  explicit operator bool() const { return vectors_ != nullptr; }
  // The vector under `vector_id` and then `row`, in one job of one transaction (only when this is
  // not empty). A failure of the vector write is thrown as VectorWriteFailed, one of the row as it is.
  Task<void> write(StoredMemoryRecord row, std::string vector_id, std::vector<float> vector) const;

 private:
  const MemoryRowJobs* rows_ = nullptr;
  SqliteVectorStore* vectors_ = nullptr;
};

// search_memory_embeddings and the rows of the memories it kept. The embedded stores on one
// connection answer both in one job; any other pair searches and then reads the rows.
Task<MemorySearchAnswer> search_memories_with_rows(MemoryStore& memory_store, VectorStore& vector_store,
                                                   std::vector<float> vector, int limit, VectorFilter filter,
                                                   std::optional<double> min_similarity = std::nullopt);

// What a vector that the index refuses means for the write.
enum class VectorRefused {
  store_without,  // log it and store the memory without a vector
  fail,           // store nothing and throw the index's error
};

// Inserts `record`. With an embedding, its vector goes first, so that `embedding_id` (set to the
// record's own id) names a vector that exists and a stop between the two writes leaves at most a
// vector without a row (invisible to searches, removed by the start-up sweep), never a row that
// semantic recall cannot find. When the insert fails, the new vector is removed again and the
// insert's error is rethrown; when its outcome is unknown (StoreOutcomeUnknown), the vector stays. The embedded stores
// on one connection write both in one transaction.
Task<void> insert_memory_with_vector(MemoryStore& memory_store, VectorStore& vector_store, StoredMemoryRecord& record,
                                     std::optional<std::vector<float>> embedding,
                                     VectorRefused on_refused = VectorRefused::store_without);

}  // namespace mnera
