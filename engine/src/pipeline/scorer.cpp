#include "pipeline/scorer.h"

#include <algorithm>
#include <chrono>

namespace mnera {

double base_score(std::string_view memory_type) {
  for (const auto& [type, weight] : BASE_SCORES) {
    if (type == memory_type) return weight;
  }
  return DEFAULT_BASE_SCORE;
}

MemorySalienceScorer::MemorySalienceScorer(ModelScoreFn model_scorer, NowFn now)
    : model_scorer_(std::move(model_scorer)), now_(now ? std::move(now) : NowFn(now_utc)) {}

Task<double> MemorySalienceScorer::score(StoredMemoryRecord memory, int referenced_by_agents) const {
  double score = base_score(memory.memory_type);
  if (referenced_by_agents > 1) score += 0.1;
  if (memory.access_count >= 10) score += 0.1;

  // Whole days of age, then whole weeks; a creation time in the future counts as no age.
  auto age = now_() - parse_iso(memory.created_at);
  auto days = std::chrono::floor<std::chrono::days>(age).count();
  auto weeks = std::max<std::int64_t>(0, days / 7);
  score -= 0.1 * static_cast<double>(weeks);

  score = std::clamp(score, 0.0, 1.0);
  if (score >= 0.4 && score <= 0.6 && model_scorer_) {
    co_return std::clamp(co_await model_scorer_(memory.content), 0.0, 1.0);
  }
  co_return score;
}

}  // namespace mnera
