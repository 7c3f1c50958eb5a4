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

// Those of `ids` whose row `held` does not give back, asked LOOKUP_CHUNK ids at a time.
template <class Held>
Task<std::vector<std::string>> ids_without_rows(std::vector<std::string> ids, Held held) {
  std::vector<std::string> orphans;
  for (std::size_t start = 0; start < ids.size(); start += LOOKUP_CHUNK) {
    std::vector<std::string> chunk(
        ids.begin() + static_cast<std::ptrdiff_t>(start),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + LOOKUP_CHUNK)));
    std::vector<std::string> found = co_await held(chunk);
    std::unordered_set<std::string> present(found.begin(), found.end());
    for (auto& id : chunk) {
      if (!present.contains(id)) orphans.push_back(std::move(id));
    }
  }
  co_return orphans;
}

Task<std::vector<std::string>> memory_ids_without_rows(MemoryStore& memory_store, std::vector<std::string> ids) {
  auto held = [&memory_store](std::vector<std::string> chunk) -> Task<std::vector<std::string>> {
    std::vector<std::string> found;
    for (auto& row : co_await memory_store.get_memories_by_ids(std::move(chunk))) found.push_back(std::move(row.id));
    co_return found;
  };
  co_return co_await ids_without_rows(std::move(ids), held);
}

Task<std::vector<std::string>> cache_ids_without_rows(MemoryStore& memory_store, std::vector<std::string> ids) {
  auto held = [&memory_store](std::vector<std::string> chunk) {
    return memory_store.cache_entry_ids_among(std::move(chunk));
  };
  co_return co_await ids_without_rows(std::move(ids), held);
}

}  // namespace

Task<OrphanSweepResult> sweep_orphan_vectors(MemoryStore& memory_store, VectorStore& vector_store, Instant now) {
  const Instant cutoff = now - std::chrono::duration_cast<Instant::duration>(ORPHAN_VECTOR_GRACE);
  OrphanSweepResult result;
  auto memory_orphans =
      co_await memory_ids_without_rows(memory_store, co_await vector_store.memory_vector_ids_written_before(cutoff));
  result.memory_vectors_removed = static_cast<std::int64_t>(memory_orphans.size());
  co_await vector_store.delete_memory_embeddings(std::move(memory_orphans));

  auto cache_orphans =
      co_await cache_ids_without_rows(memory_store, co_await vector_store.cache_vector_ids_written_before(cutoff));
  result.cache_vectors_removed = static_cast<std::int64_t>(cache_orphans.size());
  co_await vector_store.delete_cache_embeddings(std::move(cache_orphans));
  co_return result;
}

}  // namespace mnera
