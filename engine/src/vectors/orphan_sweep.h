// The start-up sweep: vectors whose memory or cache row is gone are removed. A write stores its
// vector before its row, so a stop between the two leaves such a vector; the embedded index never
// answers it (candidates are checked against the rows), a server-mode index can.
#pragma once
#include <cstdint>

#include "common/async.h"

namespace mnera {

class MemoryStore;
class VectorStore;

struct OrphanSweepResult {
  std::int64_t memory_vectors_removed = 0;
  std::int64_t cache_vectors_removed = 0;
};

// Removes every memory vector without a memory row and every cache vector without a cache row.
// Run before the engine serves: a write in flight has its vector but not yet its row.
Task<OrphanSweepResult> sweep_orphan_vectors(MemoryStore& memory_store, VectorStore& vector_store);

}  // namespace mnera
