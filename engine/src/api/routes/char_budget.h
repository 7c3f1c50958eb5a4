// The character budget of recall and search answers, and the deferred references to what it
// leaves out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/routes/resource_refs.h"
#include "common/text.h"
#include "core/response_limits.h"

namespace mnera {

// A memory that a budget left out of an answer, resolvable later.
struct DeferredMemoryRef {
  std::string memory_uri;
  std::int64_t token_estimate = 0;
  nlohmann::ordered_json to_json() const;
};

// How a list of contents fits a budget (lengths in code points).
struct CharBudgetPlan {
  std::size_t kept = 0;    // leading items kept
  bool cut_first = false;  // the first item alone is kept, its content cut to the budget
  bool truncated = false;  // at least one item dropped or cut
};
CharBudgetPlan plan_char_budget(const std::vector<std::size_t>& lengths, std::int64_t budget);
// The first (budget - 1) code points without trailing white space, then "…"; "" for a budget of
// 0 or less.
std::string cut_to_budget(std::string_view content, std::int64_t budget);

template <class T>
struct BudgetResult {
  std::vector<T> kept;
  std::vector<T> dropped;  // the items after the kept ones, in list order
  bool truncated = false;
};

// Keeps the longest leading run of `items` whose contents fit the budget; a first item longer
// than the whole budget comes back alone, cut (see cut_to_budget). Items are never reordered.
// `content_of(item)` returns a reference to the item's content text.
template <class T, class ContentOf>
requires std::is_invocable_r_v<std::string&, ContentOf&, T&> BudgetResult<T> bound_by_char_budget(
    std::vector<T> items, ContentOf content_of, std::int64_t budget = RESPONSE_CHAR_BUDGET) {
  std::vector<std::size_t> lengths;
  lengths.reserve(items.size());
  for (auto& item : items) lengths.push_back(cp_len(content_of(item)));
  CharBudgetPlan plan = plan_char_budget(lengths, budget);
  BudgetResult<T> out;
  out.truncated = plan.truncated;
  for (std::size_t i = 0; i < items.size(); ++i) {
    (i < plan.kept ? out.kept : out.dropped).push_back(std::move(items[i]));
  }
  if (plan.cut_first) {
    std::string& content = content_of(out.kept.front());
    content = cut_to_budget(content, budget);
  }
  return out;
}

// The same over items with a `content` member.
template <class T>
BudgetResult<T> bound_by_char_budget(std::vector<T> items, std::int64_t budget = RESPONSE_CHAR_BUDGET) {
  return bound_by_char_budget(
      std::move(items), [](T& item) -> std::string& { return item.content; }, budget);
}

namespace rest_detail {
inline bool same_project(const std::string& item_project, std::string_view project) { return item_project == project; }
inline bool same_project(const std::optional<std::string>& item_project, std::string_view project) {
  return item_project && *item_project == project;
}
}  // namespace rest_detail

// One reference per dropped item of the query's project, in list order (items with `id`,
// `project_id` and `content`). None when the query names no project or "global".
template <class T>
std::vector<DeferredMemoryRef> deferred_refs(const std::vector<T>& dropped,
                                             const std::optional<std::string>& query_project_id) {
  std::vector<DeferredMemoryRef> refs;
  if (!query_project_id || query_project_id->empty() || *query_project_id == "global") return refs;
  for (const T& item : dropped) {
    if (rest_detail::same_project(item.project_id, *query_project_id)) {
      refs.push_back(DeferredMemoryRef{memory_uri(item.id), token_estimate(item.content)});
    }
  }
  return refs;
}

}  // namespace mnera
