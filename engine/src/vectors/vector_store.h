// The vector index behind recall, the write path and the semantic cache: one embedding per memory
// and one per cached recall question, with nearest-neighbour searches over each.
#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/time_iso.h"
#include "core/models.h"
#include "core/result_order.h"
#include "vectors/vector_filter.h"

namespace mnera {

class DbWorker;
class SqliteVectorStore;

// Elements of every stored vector.
inline constexpr int EMBED_DIMS = 768;
// Default number of results of a cache search.
inline constexpr int CACHE_SEARCH_DEFAULT_LIMIT = 5;

// A nearest neighbour: higher similarity is closer (1 same direction, 0 orthogonal, -1 opposite).
struct VectorHit {
  std::string id;
  double similarity = 0.0;
};

// Puts hits in the order of every answer: higher similarity first, then the smaller id.
inline void sort_hits(std::vector<VectorHit>& hits) {
  sort_ranked(hits, [](const VectorHit& hit) { return RankKey{hit.similarity, std::nullopt, hit.id}; });
}

// The ids of `hits`, in their order.
inline std::vector<std::string> hit_ids(const std::vector<VectorHit>& hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const auto& hit : hits) ids.push_back(hit.id);
  return ids;
}

// The memories a search kept, with their rows (in the hits' order; a hit whose row is gone has none).
struct MemorySearchAnswer {
  std::vector<VectorHit> hits;
  std::vector<StoredMemoryRecord> rows;
};

// A nearest cached question, with the payload that the store keeps for it (may be empty).
struct CacheVectorHit {
  std::string id;
  double similarity = 0.0;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
};

// Every operation connects first when needed; after close() a later operation reconnects.
// Result lists are ordered best first.
class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Opens the index (and creates its tables or collections when missing); the health probe.
  virtual Task<void> connect() = 0;
  virtual Task<void> close() = 0;

  // Stores the memory's vector, replacing any earlier one; `payload` describes the memory (type,
  // project, writer, importance, creation time, archived flag, superseded id, tags).
  virtual Task<void> upsert_memory_embedding(std::string memory_id, std::vector<float> vector,
                                             nlohmann::ordered_json payload) = 0;
  // Stores a cached question's vector, replacing any earlier one; `payload` holds the query hash,
  // model key, context depth and expiry (ISO text and epoch seconds).
  virtual Task<void> upsert_cache_embedding(std::string entry_id, std::vector<float> vector,
                                            nlohmann::ordered_json payload) = 0;
  // The stored vector of that memory, or nullopt.
  virtual Task<std::optional<std::vector<float>>> get_memory_embedding(std::string memory_id) = 0;
  // At most `limit` live cache entries of this model key and context depth whose similarity is at
  // least `threshold`.
  virtual Task<std::vector<CacheVectorHit>> search_cache(std::vector<float> vector, double threshold, std::string model,
                                                         int context_depth, Instant now,
                                                         int limit = CACHE_SEARCH_DEFAULT_LIMIT) = 0;
  // At most `limit` memories nearest to `vector` that meet `query_filter`, and with a similarity of
  // at least `min_similarity` when one is given.
  virtual Task<std::vector<VectorHit>> search_memory_embeddings(
      std::vector<float> vector, int limit, VectorFilter query_filter,
      std::optional<double> min_similarity = std::nullopt) = 0;
  virtual Task<void> delete_memory_embeddings(std::vector<std::string> memory_ids) = 0;
  // Removes the question vectors of these cache entries (unknown ids are skipped).
  virtual Task<void> delete_cache_embeddings(std::vector<std::string> entry_ids) = 0;
  // Vectors of cache entries whose rows are gone (dropped or expired answers): no search answers
  // them again. An index may keep them for a while and remove them in bulk later.
  virtual Task<void> drop_cache_embeddings(std::vector<std::string> entry_ids) {
    co_await delete_cache_embeddings(std::move(entry_ids));
  }
  // Ids of every stored memory vector and of every cache vector: the start-up sweep removes those
  // whose memory or cache row is gone (a write cut off between its vector and its row).
  virtual Task<std::vector<std::string>> memory_vector_ids() = 0;
  virtual Task<std::vector<std::string>> cache_vector_ids() = 0;
  // The same, only of vectors written before `cutoff`: the sweep's candidates, leaving alone the
  // vectors of writes still in flight in another engine that shares the index. An index that
  // only this engine writes, and that keeps no write times, answers every id.
  virtual Task<std::vector<std::string>> memory_vector_ids_written_before(Instant cutoff) {
    (void)cutoff;
    co_return co_await memory_vector_ids();
  }
  virtual Task<std::vector<std::string>> cache_vector_ids_written_before(Instant cutoff) {
    (void)cutoff;
    co_return co_await cache_vector_ids();
  }
  // Keep the archive mark of a memory's vector in step with the memory (where the index keeps one).
  virtual Task<void> mark_memory_archived(std::string memory_id) = 0;
  virtual Task<void> mark_memory_restored(std::string memory_id) = 0;
  // At most `limit` memories whose vectors lie within `threshold` of that memory's stored vector,
  // without filtering; empty when the memory has no vector.
  virtual Task<std::vector<VectorHit>> find_similar(std::string memory_id, int limit, double threshold) = 0;
  // search_memory_embeddings for each of `vectors` under one filter: one answer per vector, in
  // order. An index may answer them all from one pass.
  virtual Task<std::vector<std::vector<VectorHit>>> search_memory_embeddings_many(
      std::vector<std::vector<float>> vectors, int limit, VectorFilter query_filter) {
    std::vector<std::vector<VectorHit>> answers;
    for (auto& vector : vectors) {
      answers.push_back(co_await search_memory_embeddings(std::move(vector), limit, query_filter));
    }
    co_return answers;
  }
  // find_similar for each of `memory_ids`: one answer per id, in order.
  virtual Task<std::vector<std::vector<VectorHit>>> find_similar_many(std::vector<std::string> memory_ids, int limit,
                                                                      double threshold) {
    std::vector<std::vector<VectorHit>> answers;
    for (auto& id : memory_ids) answers.push_back(co_await find_similar(std::move(id), limit, threshold));
    co_return answers;
  }
  // Number of memory vectors.
  virtual Task<std::int64_t> count_vectors() = 0;
  // The embedded index when it runs its jobs on `worker`, so that a memory row written there and
  // its vector go in one transaction; else null.
  virtual SqliteVectorStore* embedded_on(const std::shared_ptr<DbWorker>& worker) {
    (void)worker;
    return nullptr;
  }
};

}  // namespace mnera
