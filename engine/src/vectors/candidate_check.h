// Checking nearest-neighbour candidates against the relational rows: which memory candidates meet
// a recall filter, which cache candidates are live entries of a model and depth. Each check is one
// query that looks the candidates up by primary key (the other columns are compared on the rows
// found, never used to pick an index).
#pragma once
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/db.h"
#include "vectors/vector_filter.h"
#include "vectors/vector_store.h"

namespace mnera {

// The memory check for `id_count` candidates: SQL with the ids as parameters 1..id_count and NULL
// in the list's spare slots up to sql_list_slots(id_count), the filter's values bound after them,
// and the any-of tag list checked on the rows read.
struct MemoryCandidateQuery {
  std::string sql;
  std::vector<nlohmann::json> values;
  std::optional<std::vector<std::string>> tags_any;
};
MemoryCandidateQuery memory_candidate_query(std::size_t id_count, const VectorFilter& filter);

// The cache check for `id_count` candidates: ids (in sql_list_slots(id_count) places), then model,
// context depth and the stored-form now.
std::string cache_candidate_sql(std::size_t id_count);

// The candidate ids that have a memory row meeting the filter.
std::unordered_set<std::string> filter_memory_ids(Db& db, const std::vector<VectorHit>& candidates,
                                                  const VectorFilter& filter);

// The first `limit` of `candidates` (nearest first) that have a memory row meeting the filter.
std::vector<VectorHit> kept_memory_hits(Db& db, std::vector<VectorHit> candidates, int limit,
                                        const VectorFilter& filter);

// The candidate ids that have a semantic_cache row of this model and depth expiring after `now_stored`.
std::unordered_set<std::string> live_cache_ids(Db& db, const std::vector<VectorHit>& candidates,
                                               const std::string& model, int context_depth,
                                               const std::string& now_stored);

// The first `limit` of `candidates` (nearest first) whose ids `check` keeps, in their order.
// `check` sees the candidates a slice at a time, the nearest first, and later slices only while
// fewer than `limit` are kept: when most candidates pass, few rows are read.
std::vector<VectorHit> first_kept(
    std::vector<VectorHit> candidates, int limit,
    const std::function<std::unordered_set<std::string>(const std::vector<VectorHit>&)>& check);

}  // namespace mnera
