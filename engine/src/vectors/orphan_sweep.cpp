#include "vectors/orphan_sweep.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "store/memory_store.h"
#include "vectors/vector_store.h"

namespace mnera {
namespace {

// Memory rows looked up per query.
constexpr std::size_t LOOKUP_CHUNK = 500;

Task<std::vector<std::string>> memory_ids_without_rows(MemoryStore& memory_store, std::vector<std::string> ids) {
  std::vector<std::string> orphans;
  for (std::size_t start = 0; start < ids.size(); start += LOOKUP_CHUNK) {
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + LOOKUP_CHUNK)));
    auto rows = co_await memory_store.get_memories_by_ids(chunk);
    std::unordered_set<std::string> present;
    for (const auto& row : rows) present.insert(row.id);
    for (auto& id : chunk) {
      if (!present.contains(id)) orphans.push_back(std::move(id));
    }
  }
  co_return orphans;
}

Task<std::vector<std::string>> cache_ids_without_rows(MemoryStore& memory_store, std::vector<std::string> ids) {
  std::vector<std::string> orphans;
  for (auto& id : ids) {
    if (!co_await memory_store.fetch_cache_entry(id)) orphans.push_back(std::move(id));
  }
  co_return orphans;
}

}  // namespace

Task<OrphanSweepResult> sweep_orphan_vectors(MemoryStore& memory_store, VectorStore& vector_store, Instant now) {
  const Instant cutoff = now - std::chrono::duration_cast<Instant::duration>(ORPHAN_VECTOR_GRACE);
  OrphanSweepResult result;
  auto memory_orphans =
      co_await memory_ids_without_rows(memory_store, co_await vector_store.memory_vector_ids_written_before(cutoff));
  result.memory_vectors_removed = static_cast<std::int64_t>(memory_orphans.size());
  co_await vector_store.delete_memory_embeddings(std::move(memory_orphans));

  auto cache_orphans = co_await cache_ids_without_rows(memory_store, co_await vector_store.cache_vector_ids_written_before(cutoff));
  result.cache_vectors_removed = static_cast<std::int64_t>(cache_orphans.size());
  co_await vector_store.delete_cache_embeddings(std::move(cache_orphans));
  co_return result;
}

}  // namespace mnera
