#include "api/routes/char_budget.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

// Python's str.rstrip(): strip() with a non-blank guard in front keeps the leading white space.
std::string rstrip(std::string_view text) { return strip("x" + std::string(text)).substr(1); }

}  // namespace

ojson DeferredMemoryRef::to_json() const {
  ojson j = ojson::object();
  j["memory_uri"] = memory_uri;
  j["token_estimate"] = token_estimate;
  return j;
}

CharBudgetPlan plan_char_budget(const std::vector<std::size_t>& lengths, std::int64_t budget) {
  CharBudgetPlan plan;
  if (lengths.empty()) return plan;
  if (static_cast<std::int64_t>(lengths.front()) > budget) {
    plan.kept = 1;
    plan.cut_first = true;
    plan.truncated = true;
    return plan;
  }
  std::int64_t used = 0;
  while (plan.kept < lengths.size() && used + static_cast<std::int64_t>(lengths[plan.kept]) <= budget) {
    used += static_cast<std::int64_t>(lengths[plan.kept]);
    ++plan.kept;
  }
  plan.truncated = plan.kept < lengths.size();
  return plan;
}

std::string cut_to_budget(std::string_view content, std::int64_t budget) {
  if (budget <= 0) return {};
  return rstrip(cp_prefix(content, static_cast<std::size_t>(budget - 1))) + "\u2026";
}

}  // namespace mnera
