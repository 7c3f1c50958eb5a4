// The semantic-cache rows of the memory store and their lookup counters. The rules every store
// topic keeps (times, ids, commits) are told in store/memory_store.h.
#pragma once
#include <cstdint>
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
  // Drops every cached recall answer (model "recall:..."), whatever the project, and counts the drop
  // in the recall-answer generation; gives the ids of the dropped rows, whose question vectors the
  // caller removes (see drop_recall_answers). The caller's memory writes must be visible to
  // searches before it calls this. Once it has completed, recall answers are served again; when it
  // fails, none is served until a later drop completes.
  virtual Task<std::vector<std::string>> invalidate_recall_cache(std::optional<std::string> project_id) = 0;
  // The recall-answer generation: how many drops of the recall answers every engine on this store
  // has made. A recall reads it before its search; its answer is stored only while no drop has
  // counted since (RecallActivity::generation), so no answer computed before a drop is kept after it.
  virtual Task<std::int64_t> recall_answers_generation() = 0;
  // Inserts the entry; an entry of the same query hash keeps its id, hit_count and created_at and
  // takes the rest. Gives the id of the row that holds the query hash.
  virtual Task<std::string> upsert_cache_entry(SemanticCacheEntry entry) = 0;
  // As upsert_cache_entry, as one step with the check that the recall-answer generation is still
  // `generation`; nullopt, with nothing written, once it has moved on.
  virtual Task<std::optional<std::string>> upsert_recall_answer(SemanticCacheEntry entry, std::int64_t generation) = 0;
  // The entry with this id, expired or not. A recall answer is left out while the memories have
  // changed since the last drop of the recall answers that completed (a memory write counts its
  // change in its own commit, or the drop counts it as it is asked for): it may lack that change.
  virtual Task<std::optional<SemanticCacheEntry>> fetch_cache_entry(std::string entry_id) = 0;
  // Those of `entry_ids` that have a row, expired or not, in one look-up.
  virtual Task<std::vector<std::string>> cache_entry_ids_among(std::vector<std::string> entry_ids) = 0;
  virtual Task<void> increment_cache_hit_count(std::string entry_id) = 0;
};

}  // namespace mnera
