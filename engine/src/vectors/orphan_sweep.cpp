#include "vectors/orphan_sweep.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/memory_store.h"
#include "vectors/vector_payload.h"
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

Task<OrphanSweepResult> sweep_orphan_vectors(MemoryStore& memory_store, VectorStore& vector_store, Instant now,
                                             std::chrono::milliseconds grace) {
  const Instant cutoff = now - std::chrono::duration_cast<Instant::duration>(grace);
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

Task<VectorRepairResult> repair_rows_without_vectors(MemoryStore& memory_store, VectorStore& vector_store,
                                                     std::function<Task<std::vector<float>>(std::string)> embed) {
  VectorRepairResult result;
  std::vector<std::string> row_ids;
  {
    auto rows = memory_store.iter_memories(ExportScope{.projects = false, .memories = true, .audit_runs = false});
    while (auto row = co_await rows->next()) row_ids.push_back(std::move(row->id));
  }
  const std::vector<std::string> vector_ids = co_await vector_store.memory_vector_ids();
  const std::unordered_set<std::string> with_vector(vector_ids.begin(), vector_ids.end());
  std::vector<std::string> missing;
  for (auto& id : row_ids) {
    if (!with_vector.contains(id)) missing.push_back(std::move(id));
  }
  result.rows_without_vectors = static_cast<std::int64_t>(missing.size());
  for (std::size_t start = 0; start < missing.size(); start += LOOKUP_CHUNK) {
    std::vector<std::string> chunk(
        missing.begin() + static_cast<std::ptrdiff_t>(start),
        missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), start + LOOKUP_CHUNK)));
    // Read again now: a row deleted since the listing gets no vector.
    for (auto& row : co_await memory_store.get_memories_by_ids(std::move(chunk))) {
      try {
        std::vector<float> vector = co_await embed(row.content);
        co_await vector_store.upsert_memory_embedding(row.id, std::move(vector), memory_vector_payload(row));
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;  // a stop, not a failure
        result.stopped_by = "memory " + row.id + ": " + e.what();
        co_return result;
      } catch (const std::exception& e) {
        result.stopped_by = "memory " + row.id + ": " + e.what();
        co_return result;
      }
      ++result.vectors_written;
    }
  }
  co_return result;
}

}  // namespace mnera
