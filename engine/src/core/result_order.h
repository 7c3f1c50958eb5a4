// The one order of every ranked answer (recall, search, vector hits, audit neighbours, prune
// scans), the same in both backends: higher score first; of equal scores the newer memory first,
// where the ranking knows creation times; then the smaller id. Ids are unique, so the order is
// total: memories with exactly equal scores (copies of one text, say) come back in the same order
// whatever the backend, the load order of an index or the build.
#pragma once
#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "common/time_iso.h"

namespace mnera {

// What a ranking compares. `created` is left out by rankings that do not know it (vector hits);
// two keys of one ranking either both carry it or both leave it out.
struct RankKey {
  double score = 0.0;
  std::optional<Instant> created;
  std::string_view id;
};

// True when `a` comes before `b`: higher score, then later creation, then smaller id.
inline bool ranks_before(const RankKey& a, const RankKey& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.created != b.created) return a.created > b.created;
  return a.id < b.id;
}

// Sorts `items` into that order; `key` gives an item's RankKey (whose id must outlive the sort).
template <class T, class KeyFn>
void sort_ranked(std::vector<T>& items, KeyFn key) {
  std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return ranks_before(key(a), key(b)); });
}

}  // namespace mnera
