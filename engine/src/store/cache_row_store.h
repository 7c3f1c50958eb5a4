// The semantic-cache rows of the memory store and their lookup counters. The rules every store
// topic keeps (times, ids, commits) are told in store/memory_store.h.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "core/models.h"
#include "store/store_records.h"

namespace mnera {

class CacheRowStore {
 public:
  virtual ~CacheRowStore() = default;

  virtual Task<CacheStatsResponse> get_cache_stats() = 0;
  // Counts one recall-cache lookup as a hit or a miss.
  virtual Task<void> record_cache_lookup(bool hit, std::string happened_at) = 0;
  // Drops every cached recall answer (model "recall:..."), whatever the project; gives the ids of
  // the dropped rows, whose question vectors the caller removes (see drop_recall_answers).
  virtual Task<std::vector<std::string>> invalidate_recall_cache(std::optional<std::string> project_id) = 0;
  // Inserts the entry; an entry of the same query hash keeps its id, hit_count and created_at and
  // takes the rest. Gives the id of the row that holds the query hash.
  virtual Task<std::string> upsert_cache_entry(SemanticCacheEntry entry) = 0;
  // The entry with this id, expired or not.
  virtual Task<std::optional<SemanticCacheEntry>> fetch_cache_entry(std::string entry_id) = 0;
  virtual Task<void> increment_cache_hit_count(std::string entry_id) = 0;
};

}  // namespace mnera
