// Weights of the memory types, and the stand-alone salience scorer that rates how worth keeping
// one memory is.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async.h"
#include "common/time_iso.h"
#include "core/models.h"

namespace mnera {

// Type weight by memory type; a type that is not listed weighs DEFAULT_BASE_SCORE.
inline constexpr std::array<std::pair<std::string_view, double>, 7> BASE_SCORES{{
    {"decision", 0.8},
    {"error", 0.7},
    {"pattern", 0.7},
    {"entity", 0.4},
    {"preference", 0.5},
    {"context", 0.3},
    {"fact", 0.3},
}};
inline constexpr double DEFAULT_BASE_SCORE = 0.3;

// The weight of `memory_type` in BASE_SCORES.
double base_score(std::string_view memory_type);

// An optional model rating of a memory's content (any number; clamped to 0..1 by the scorer).
using ModelScoreFn = std::function<Task<double>(std::string content)>;

// Rates a memory between 0 and 1 from its type, readers, accesses and age; a rating in the
// undecided band 0.4..0.6 is left to the model scorer when one is given.
class MemorySalienceScorer {
 public:
  explicit MemorySalienceScorer(ModelScoreFn model_scorer = nullptr, NowFn now = now_utc);

  // Type weight, +0.1 when read by more than one agent, +0.1 from 10 accesses on, -0.1 per whole
  // week of age, clamped to 0..1. Throws TimeParseError when created_at is no ISO 8601 text.
  Task<double> score(StoredMemoryRecord memory, int referenced_by_agents = 1) const;

 private:
  const ModelScoreFn model_scorer_;
  const NowFn now_;
};

}  // namespace mnera
