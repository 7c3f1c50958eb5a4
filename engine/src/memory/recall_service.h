// Recall end to end: the caller's pending shares, the semantic-cache lookup beside an early ranked
// recall, the merge of shared and recalled memories, and the writes a recall leaves behind (its
// accesses, its cache lookup and the answer it caches), which start as its answer goes out.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.h"
#include "core/models.h"
#include "store/store_records.h"

namespace mnera {

class CacheService;
class MemoryQueryService;
class MemoryStore;
class ObjectReader;
class VectorStore;

// Lifetime of a cached recall answer.
inline constexpr std::int64_t RECALL_CACHE_TTL_SECONDS = 300;
// Context depth under which recall answers are cached.
inline constexpr std::int64_t RECALL_CACHE_CONTEXT_DEPTH = 1;

// The compact recall item; also the form of one cached recall answer item.
struct LeanMemory {
  std::string content;
  std::string memory_type;
  double importance = 0.0;
  std::vector<std::string> tags;
  std::optional<std::string> project_id;
  std::int64_t estimated_tokens = 0;

  // The lean form of a memory, with estimated_tokens from its content.
  static LeanMemory of(const StoredMemoryRecord& memory);
  static LeanMemory read(ObjectReader& reader);
  static LeanMemory from_json(const nlohmann::ordered_json& item);
  nlohmann::ordered_json to_json() const;
};

// What a recall asks for.
struct RecallQuery {
  std::string agent;  // the caller, whose pending shares this recall delivers
  std::string query;
  int limit = 10;
  std::optional<MemoryFilterModel> filter;
};

// A recall's items before any character budget: the caller's shared memories first, then the
// recalled ones, cut to the limit.
struct RecallResult {
  std::vector<ScoredMemoryRecord> memories;       // a ranked recall's items
  std::optional<std::vector<LeanMemory>> cached;  // instead, on a cache hit: the cached answer's items
  std::int64_t total = 0;                         // ranked memories before the cut to the limit
  std::int64_t shared_added = 0;                  // shared memories put in front of a ranked recall
  std::int64_t query_ms = 0;
  std::string retrieval_mode;
  std::string project;  // the filter's project, else "global"
};

class RecallService {
 public:
  // Told of the cache lookup (hit, and the similarity of the entry found) as soon as it is known.
  using CacheCheckFn = std::function<void(bool hit, std::optional<double> similarity)>;

  struct Collaborators {
    std::shared_ptr<MemoryStore> memory_store;
    std::shared_ptr<VectorStore> vector_store;
    std::shared_ptr<const MemoryQueryService> query_service;
    std::shared_ptr<CacheService> cache_service;
    double cache_similarity_threshold = 0.85;
  };

  explicit RecallService(Collaborators collaborators);

  // Delivers and acknowledges the caller's pending shares whatever follows. A recall whose filter
  // names nothing but a project may be answered from the semantic cache (without a ranked recall's
  // accesses); otherwise the memories are ranked, and a semantic answer is cached. A query the
  // model cannot embed goes to keywords; other errors propagate (the shares are delivered first).
  Task<RecallResult> recall(RecallQuery query, CacheCheckFn on_cache_check = nullptr) const;

 private:
  const std::shared_ptr<MemoryStore> memory_store_;
  const std::shared_ptr<VectorStore> vector_store_;
  const std::shared_ptr<const MemoryQueryService> query_service_;
  const std::shared_ptr<CacheService> cache_service_;
  const double cache_similarity_threshold_;
};

}  // namespace mnera
