#include "pipeline/scorer.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace mnera {
namespace {

const Instant NOW = parse_iso("2026-03-01T12:00:00Z");

StoredMemoryRecord aged(std::string type, std::chrono::hours age, std::int64_t access_count = 0) {
  StoredMemoryRecord r;
  r.content = "memory text";
  r.memory_type = std::move(type);
  r.access_count = access_count;
  r.created_at = format_wire(NOW - age);
  return r;
}

constexpr std::chrono::hours DAY{24};
constexpr std::chrono::hours WEEK{24 * 7};

TEST(SalienceScorer, RulesWithoutModel) {
  struct Case {
    const char* name;
    StoredMemoryRecord memory;
    int readers;
    double expected;
  };
  const std::vector<Case> cases = {
      {"preference today, one reader", aged("preference", std::chrono::hours(1)), 1, 0.5},
      {"fact six weeks old clamps to 0", aged("fact", 6 * WEEK), 1, 0.0},
      {"decision, two readers, one week", aged("decision", WEEK), 2, 0.8},
      {"decision, two readers, ten accesses clamps to 1", aged("decision", DAY, 10), 2, 1.0},
      {"error, nine accesses", aged("error", DAY, 9), 1, 0.7},
      {"error, ten accesses", aged("error", DAY, 10), 1, 0.8},
      {"six days is no whole week", aged("pattern", 6 * DAY + std::chrono::hours(23)), 1, 0.7},
      {"thirteen days is one week", aged("pattern", 13 * DAY), 1, 0.6},
      {"created in the future", aged("entity", -3 * WEEK), 1, 0.4},
      {"unknown type", aged("musing", DAY), 1, 0.3},
      {"no readers at all", aged("decision", DAY), 0, 0.8},
  };
  MemorySalienceScorer scorer(nullptr, [] { return NOW; });
  for (const Case& c : cases) {
    EXPECT_NEAR(test::run_sync(scorer.score(c.memory, c.readers)), c.expected, 1e-9) << c.name;
  }
}

TEST(SalienceScorer, ModelDecidesOnlyTheUndecidedBand) {
  std::vector<std::string> asked;
  double model_value = 0.0;
  MemorySalienceScorer scorer(
      [&](std::string content) -> Task<double> {
        asked.push_back(content);
        co_return model_value;
      },
      [] { return NOW; });

  struct Case {
    const char* name;
    StoredMemoryRecord memory;
    double model;
    double expected;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"0.5 asks the model", aged("preference", DAY), 0.9, 0.9, true},
      {"0.4 asks (inclusive)", aged("entity", DAY), 0.1, 0.1, true},
      {"0.6 asks (inclusive)", aged("pattern", WEEK), 0.2, 0.2, true},
      {"model above 1 clamps", aged("preference", DAY), 1.7, 1.0, true},
      {"model below 0 clamps", aged("preference", DAY), -0.3, 0.0, true},
      {"0.8 does not ask", aged("decision", DAY), 0.1, 0.8, false},
      {"0.3 does not ask", aged("fact", DAY), 0.9, 0.3, false},
  };
  for (const Case& c : cases) {
    asked.clear();
    model_value = c.model;
    EXPECT_NEAR(test::run_sync(scorer.score(c.memory)), c.expected, 1e-9) << c.name;
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u) << c.name;
    if (c.asks && !asked.empty()) {
      EXPECT_EQ(asked[0], "memory text") << c.name;
    }
  }
}

}  // namespace
}  // namespace mnera
