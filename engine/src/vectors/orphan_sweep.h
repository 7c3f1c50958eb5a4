// The start-up sweep: vectors whose memory or cache row is gone are removed. A write stores its
// vector before its row, so a stop between the two leaves such a vector; the embedded index never
// answers it (candidates are checked against the rows), a server-mode index can. A server-mode
// index is shared by every engine on it, so a vector without a row may also be another engine's
// write in flight: only vectors older than a grace period are swept.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/time_iso.h"

namespace mnera {

class MemoryStore;
class VectorStore;

struct OrphanSweepResult {
  std::int64_t memory_vectors_removed = 0;
  std::int64_t cache_vectors_removed = 0;
};

// Vectors written within this long before the sweep are left alone, rows or not: no write spends
// so long between its vector and its row, while an engine's start can fall at any moment.
inline constexpr std::chrono::minutes ORPHAN_VECTOR_GRACE{10};

// Removes every memory vector without a memory row and every cache vector without a cache row,
// of those written before `now` - `grace` (the index judges the write time; one without write
// times, which only this engine writes, counts every vector, and is swept before the engine
// serves: a write of its own in flight has its vector but not yet its row).
Task<OrphanSweepResult> sweep_orphan_vectors(MemoryStore& memory_store, VectorStore& vector_store,
                                             Instant now = now_utc(),
                                             std::chrono::milliseconds grace = ORPHAN_VECTOR_GRACE);

struct VectorRepairResult {
  std::int64_t rows_without_vectors = 0;
  std::int64_t vectors_written = 0;
  // Why the repair stopped before every such row had its vector (the first failure), or empty.
  std::string stopped_by;
};

// Gives every memory row without a vector its vector, embedded from its stored text by `embed`:
// a write whose outcome was unknown (its commit made, its answer lost) keeps the vector it wrote,
// but an older engine removed it, and a vector the index once refused leaves a row without one.
// The rows are listed before the vectors, and every write stores its vector before its row, so a
// write in flight never counts as a row without a vector. The first failure (the model service or
// the index down) ends the repair; the next run goes on.
Task<VectorRepairResult> repair_rows_without_vectors(MemoryStore& memory_store, VectorStore& vector_store,
                                                     std::function<Task<std::vector<float>>(std::string)> embed);

}  // namespace mnera
