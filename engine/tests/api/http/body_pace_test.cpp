// The pace a request body must keep: a grace to begin, then a floor of bytes in every window.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/http/body_pace.h"

namespace mnera {
namespace {

using namespace std::chrono_literals;

TEST(BodyPace, SlowLinksPassTricklesAreCut) {
  // The server's own figures: 10 seconds to begin, then 2 KiB a second over every 10 seconds.
  constexpr std::uint64_t FLOOR = 2048;
  constexpr std::size_t WINDOW_BYTES = 20480;
  struct Arrival {
    std::chrono::milliseconds at;
    std::size_t bytes;
  };
  struct Case {
    std::string name;
    std::vector<Arrival> arrivals;
    int refused_at;                      // index of the first arrival refused; -1: none
    std::chrono::milliseconds deadline;  // after the arrivals, when none was refused
  };
  std::vector<Arrival> link_at_12kb;  // a slow remote link: 12 KB a second for 30 seconds
  for (int s = 0; s < 30; ++s) link_at_12kb.push_back({std::chrono::seconds(s) + 500ms, 12000});
  const Case cases[] = {
      {"nothing arrives", {}, -1, 10s},
      {"begins late in the grace", {{9999ms, 1}}, -1, 20s},
      {"begins after the grace", {{10s, 5000}}, 0, 0s},
      {"keeps the floor", {{1s, 1}, {15s, WINDOW_BYTES}, {25s, WINDOW_BYTES}}, -1, 40s},
      {"a window one byte short", {{1s, 1}, {15s, WINDOW_BYTES - 1}, {21s, 100000}}, 2, 0s},
      {"a slow remote link", link_at_12kb, -1, 40s},
      {"one byte every 9 seconds", {{1s, 1}, {10s, 1}, {19s, 1}, {28s, 1}}, 3, 0s},
      // A burst counts for its own window only.
      {"a burst then silence", {{1s, 10'000'000}, {25s, 1}}, 1, 0s},
      {"bytes at a window's end count for the next", {{1s, 1}, {10s, WINDOW_BYTES}}, -1, 30s},
  };
  const auto start = BodyPace::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyPace pace(start, 10s, 10s, FLOOR);
    int refused_at = -1;
    for (std::size_t i = 0; i < c.arrivals.size() && refused_at < 0; ++i) {
      if (!pace.arrived(start + c.arrivals[i].at, c.arrivals[i].bytes)) refused_at = static_cast<int>(i);
    }
    EXPECT_EQ(refused_at, c.refused_at);
    if (refused_at < 0) {
      EXPECT_EQ(pace.deadline() - start, c.deadline);
    }
  }
}

TEST(BodyPace, EveryWindowNeedsAtLeastOneByte) {
  const auto start = BodyPace::Clock::now();
  BodyPace pace(start, 1s, 100ms, 0);
  EXPECT_TRUE(pace.arrived(start + 500ms, 1));
  EXPECT_TRUE(pace.arrived(start + 1050ms, 1));
  EXPECT_EQ(pace.deadline() - start, 1200ms);
  EXPECT_FALSE(pace.arrived(start + 1250ms, 1));
}

}  // namespace
}  // namespace mnera
