#include <gtest/gtest.h>

#include "common/time_iso.h"
#include "memory_cache/memory_cache.h"
#include "support/test_support.h"

namespace mnera {
namespace {

using test::run_sync;
using namespace std::chrono_literals;

// The cache on a clock that moves only when the test says so.
class MemoryCacheTest : public ::testing::Test {
 protected:
  InProcessMemoryCache::Clock::time_point now_{};
  InProcessMemoryCache cache_{[this] { return now_; }};
};

TEST_F(MemoryCacheTest, DedupeHoldsAKeyForItsLifetimeThenArmsAgain) {
  EXPECT_FALSE(run_sync(cache_.dedupe("mnera:observe-dedup:h", 900)));
  now_ += 899s;
  EXPECT_TRUE(run_sync(cache_.dedupe("mnera:observe-dedup:h", 900)));
  now_ += 1s;  // 900 s after the first sighting: expired
  EXPECT_FALSE(run_sync(cache_.dedupe("mnera:observe-dedup:h", 900)));
  now_ += 899s;
  EXPECT_TRUE(run_sync(cache_.dedupe("mnera:observe-dedup:h", 900)));
  EXPECT_FALSE(run_sync(cache_.dedupe("mnera:observe-dedup:other", 900)));
}

TEST_F(MemoryCacheTest, LifetimeZeroOrLessNeverExpires) {
  for (int ttl : {0, -5}) {
    std::string key = "k" + std::to_string(ttl);
    EXPECT_FALSE(run_sync(cache_.dedupe(key, ttl)));
    now_ += std::chrono::hours(24 * 365);
    EXPECT_TRUE(run_sync(cache_.dedupe(key, ttl)));
    EXPECT_TRUE(run_sync(cache_.dedupe(key, ttl)));
  }
}

TEST_F(MemoryCacheTest, CloseEmptiesBothMapsAndTheCacheStaysUsable) {
  run_sync(cache_.connect());
  EXPECT_FALSE(run_sync(cache_.dedupe("seen", 900)));
  run_sync(cache_.add_recent_memory("p1", "m1", "2026-03-01T10:00:00+00:00"));
  run_sync(cache_.close());
  EXPECT_TRUE(run_sync(cache_.ping()));
  EXPECT_TRUE(cache_.recent("mnera:recent:p1").empty());
  EXPECT_FALSE(run_sync(cache_.dedupe("seen", 900)));
  EXPECT_TRUE(run_sync(cache_.dedupe("seen", 900)));
}

TEST_F(MemoryCacheTest, CachedMemoryIsItsJsonTextUnderItsKeyUntilExpiry) {
  nlohmann::ordered_json memory = {{"id", "m1"}, {"content", "caf\u00e9"}, {"importance", 0.5}};
  run_sync(cache_.cache_memory("p1", memory, 3600));
  EXPECT_EQ(cache_.value("mnera:memory:p1:m1"),
            std::optional<std::string>(R"({"id": "m1", "content": "caf\u00e9", "importance": 0.5})"));
  now_ += 3600s;
  EXPECT_EQ(cache_.value("mnera:memory:p1:m1"), std::nullopt);

  EXPECT_THROW(run_sync(cache_.cache_memory("p1", {{"content", "no id"}}, 60)), std::invalid_argument);
}

TEST_F(MemoryCacheTest, ExpiredEntriesArePurgedOnEveryWrite) {
  for (const char* id : {"a", "b", "c"}) {
    run_sync(cache_.cache_memory("p1", {{"id", id}}, 10));
  }
  run_sync(cache_.dedupe("forever", 0));
  EXPECT_EQ(cache_.entry_count(), 4u);
  now_ += 10s;
  run_sync(cache_.cache_memory("p1", {{"id", "d"}}, 10));
  EXPECT_EQ(cache_.entry_count(), 2u);  // "forever" and "d"
}

TEST_F(MemoryCacheTest, AKeySetAgainLivesByItsNewestLifetime) {
  EXPECT_FALSE(run_sync(cache_.dedupe("k", 10)));
  now_ += 10s;
  EXPECT_FALSE(run_sync(cache_.dedupe("k", 100)));  // expired, set again for 100 s
  run_sync(cache_.cache_memory("p1", {{"id", "x"}}, 5));
  now_ += 50s;
  run_sync(cache_.cache_memory("p1", {{"id", "y"}}, 5));  // the purge passes the first expiry of "k"
  EXPECT_TRUE(run_sync(cache_.dedupe("k", 100)));
  EXPECT_EQ(cache_.entry_count(), 2u);  // "k" and "y"
}

TEST_F(MemoryCacheTest, MemoryCopiesAndRecentListsKeepTheNewestOnly) {
  const std::size_t total = MEMORY_COPIES_MAX + 10;
  for (std::size_t i = 0; i < total; ++i) {
    std::string id = "m" + std::to_string(i);
    run_sync(cache_.cache_memory("p1", {{"id", id}}, 3600));
    if (i % 7 == 0) run_sync(cache_.cache_memory("p1", {{"id", "m0"}}, 3600));  // set again: newest
    run_sync(cache_.add_recent_memory("p1", id, format_offset(Instant(std::chrono::seconds(i)))));
  }
  run_sync(cache_.dedupe("marker", 3600));
  EXPECT_EQ(cache_.entry_count(), MEMORY_COPIES_MAX + 1);  // the copies and the marker
  EXPECT_TRUE(cache_.value("mnera:memory:p1:m0"));
  EXPECT_FALSE(cache_.value("mnera:memory:p1:m1"));
  EXPECT_TRUE(cache_.value("mnera:memory:p1:m" + std::to_string(total - 1)));
  auto recent = cache_.recent("mnera:recent:p1");
  EXPECT_EQ(recent.size(), MEMORY_COPIES_MAX);
  EXPECT_FALSE(recent.contains("m9"));
  EXPECT_TRUE(recent.contains("m10"));
  EXPECT_TRUE(run_sync(cache_.dedupe("marker", 3600)));
}

TEST_F(MemoryCacheTest, RecentListKeepsOneScorePerMemory) {
  run_sync(cache_.add_recent_memory("p1", "m1", "2026-03-01T10:00:00+00:00"));
  run_sync(cache_.add_recent_memory("p1", "m2", "2026-03-01T10:00:00.5Z"));
  run_sync(cache_.add_recent_memory("p1", "m1", "2026-03-01T13:00:00+02:00"));
  const double ten_o_clock = 1772359200.0;  // 2026-03-01T10:00:00Z
  EXPECT_EQ(cache_.recent("mnera:recent:p1"),
            (std::map<std::string, double>{{"m1", ten_o_clock + 3600}, {"m2", ten_o_clock + 0.5}}));
  EXPECT_THROW(run_sync(cache_.add_recent_memory("p1", "m3", "not a time")), TimeParseError);
}

}  // namespace
}  // namespace mnera
