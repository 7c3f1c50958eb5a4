#include "vectors/candidate_check.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "common/json_values.h"
#include "common/time_iso.h"
#include "store/sql_text.h"

namespace mnera {
namespace {

constexpr const char* FILTERABLE_KEYS[] = {"created_at",  "importance",  "project_id",
                                           "is_archived", "memory_type", "source_agent"};

// "id IN (?, ?, ...)" with sql_list_slots(count) parameters.
std::string id_in_list(std::size_t count) { return "id IN (" + sql_placeholders(sql_list_slots(count)) + ")"; }

// Binds the ids into the list of id_in_list from `first_param` on, NULL into its spare slots;
// returns the parameter after the list.
int bind_ids(Stmt& st, const std::vector<VectorHit>& hits, int first_param) {
  const int end = first_param + static_cast<int>(sql_list_slots(hits.size()));
  for (const auto& hit : hits) st.bind(first_param++, hit.id);
  while (first_param < end) st.bind(first_param++, nullptr);
  return end;
}

void bind_value(Stmt& st, int index, const nlohmann::json& v) {
  if (v.is_boolean()) {
    st.bind(index, v.get<bool>());
  } else if (v.is_number_integer()) {
    st.bind(index, v.get<std::int64_t>());
  } else if (v.is_number()) {
    st.bind(index, v.get<double>());
  } else if (v.is_string()) {
    st.bind(index, v.get_ref<const std::string&>());
  } else {
    throw std::invalid_argument("vector filter value must be a boolean, number or text: " + v.dump());
  }
}

// A created_at bound in the stored time form.
nlohmann::json stored_time_bound(const nlohmann::json& v) {
  if (!v.is_string()) throw std::invalid_argument("created_at bound is not ISO 8601 text: " + v.dump());
  return format_stored(parse_iso(v.get_ref<const std::string&>()));
}

bool shares_a_tag(const std::string& tags_text, const std::vector<std::string>& wanted) {
  if (tags_text.empty()) return false;
  auto tags = nlohmann::json::parse(tags_text);
  if (!tags.is_array()) return false;
  for (const auto& tag : tags) {
    if (tag.is_string() && std::find(wanted.begin(), wanted.end(), tag.get_ref<const std::string&>()) != wanted.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Filter conditions name columns as "+column": the unary plus keeps SQLite from answering the
// query through that column's index (is_archived = 0 would otherwise walk every live row), so the
// candidates are found by primary key and the conditions tested on those rows only.
MemoryCandidateQuery memory_candidate_query(std::size_t id_count, const VectorFilter& filter) {
  MemoryCandidateQuery query;
  query.sql = "SELECT id, tags FROM memories WHERE " + id_in_list(id_count);
  if (!filter) return query;
  for (const auto& cond : *filter) {
    if (cond.key == "tags" && cond.any) {
      query.tags_any = cond.any;  // a later tag condition replaces an earlier one
      continue;
    }
    auto known = std::find_if(std::begin(FILTERABLE_KEYS), std::end(FILTERABLE_KEYS),
                              [&](const char* k) { return cond.key == k; });
    if (known == std::end(FILTERABLE_KEYS)) continue;
    std::string column = *known;
    bool is_time = column == "created_at";
    if (!cond.match.is_null()) {
      query.sql += " AND +" + column + " = ?";
      query.values.push_back(column == "is_archived" ? nlohmann::json(truthy(cond.match) ? 1 : 0) : cond.match);
      continue;
    }
    if (!cond.gte.is_null()) {
      query.sql += " AND +" + column + " >= ?";
      query.values.push_back(is_time ? stored_time_bound(cond.gte) : cond.gte);
    }
    if (!cond.lte.is_null()) {
      query.sql += " AND +" + column + " <= ?";
      query.values.push_back(is_time ? stored_time_bound(cond.lte) : cond.lte);
    }
  }
  return query;
}

std::string cache_candidate_sql(std::size_t id_count) {
  return "SELECT id FROM semantic_cache WHERE " + id_in_list(id_count) +
         " AND +model = ? AND +context_depth = ? AND +expires_at > ?";
}

std::unordered_set<std::string> filter_memory_ids(Db& db, const std::vector<VectorHit>& candidates,
                                                  const VectorFilter& filter) {
  auto query = memory_candidate_query(candidates.size(), filter);
  auto st = db.prepare(query.sql);
  int param = bind_ids(st, candidates, 1);
  for (const auto& value : query.values) bind_value(st, param++, value);
  std::unordered_set<std::string> allowed;
  while (st.step()) {
    if (query.tags_any && !shares_a_tag(st.text(1), *query.tags_any)) continue;
    allowed.insert(st.text(0));
  }
  return allowed;
}

std::vector<VectorHit> kept_memory_hits(Db& db, std::vector<VectorHit> candidates, int limit,
                                        const VectorFilter& filter) {
  return first_kept(std::move(candidates), limit,
                    [&](const std::vector<VectorHit>& part) { return filter_memory_ids(db, part, filter); });
}

std::unordered_set<std::string> live_cache_ids(Db& db, const std::vector<VectorHit>& candidates,
                                               const std::string& model, int context_depth,
                                               const std::string& now_stored) {
  auto st = db.prepare(cache_candidate_sql(candidates.size()));
  int param = bind_ids(st, candidates, 1);
  st.bind(param, model);
  st.bind(param + 1, context_depth);
  st.bind(param + 2, now_stored);
  std::unordered_set<std::string> live;
  while (st.step()) live.insert(st.text(0));
  return live;
}

std::vector<VectorHit> first_kept(
    std::vector<VectorHit> candidates, int limit,
    const std::function<std::unordered_set<std::string>(const std::vector<VectorHit>&)>& check) {
  std::vector<VectorHit> kept;
  if (limit <= 0) return kept;
  const std::size_t wanted = static_cast<std::size_t>(limit);
  // The first slice has room for a filter that drops up to half; the second takes all the rest.
  std::size_t slice = std::max<std::size_t>(wanted * 2, 16);
  std::size_t start = 0;
  while (start < candidates.size() && kept.size() < wanted) {
    std::size_t end = std::min(candidates.size(), start + slice);
    std::vector<VectorHit> part(std::make_move_iterator(candidates.begin() + static_cast<std::ptrdiff_t>(start)),
                                std::make_move_iterator(candidates.begin() + static_cast<std::ptrdiff_t>(end)));
    auto allowed = check(part);
    for (auto& hit : part) {
      if (kept.size() >= wanted) break;
      if (allowed.count(hit.id)) kept.push_back(std::move(hit));
    }
    start = end;
    slice = candidates.size();
  }
  return kept;
}

}  // namespace mnera
