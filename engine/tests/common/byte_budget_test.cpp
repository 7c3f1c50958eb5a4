// The budget of bytes in flight: shares grow only within the limit, give back what they hold when
// they end or move, and many threads growing at once never pass the limit together.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "common/byte_budget.h"

namespace mnera {
namespace {

TEST(ByteBudget, SharesGrowWithinTheLimitAndGiveBackWhatTheyHold) {
  auto budget = std::make_shared<ByteBudget>(100);
  {
    ByteBudget::Share a(budget);
    EXPECT_TRUE(a.try_grow(60));
    ByteBudget::Share b(budget);
    EXPECT_FALSE(b.try_grow(41));  // nothing taken by a refusal
    EXPECT_TRUE(b.try_grow(40));
    EXPECT_EQ(budget->held(), 100u);
    EXPECT_THROW(b.grow(1), BudgetExceeded);
    a.shrink(10);
    EXPECT_TRUE(b.try_grow(10));
    ByteBudget::Share moved = std::move(a);  // the bytes move with the share
    EXPECT_EQ(moved.bytes(), 50u);
    EXPECT_EQ(budget->held(), 100u);
    EXPECT_FALSE(b.try_grow(UINT64_MAX));  // no overflow past the limit
  }
  EXPECT_EQ(budget->held(), 0u);
  ByteBudget::Share unbounded;  // a share of no budget always grows
  EXPECT_TRUE(unbounded.try_grow(UINT64_MAX / 2));
}

TEST(ByteBudget, ConcurrentSharesNeverPassTheLimitTogether) {
  constexpr std::uint64_t LIMIT = 1000;
  auto budget = std::make_shared<ByteBudget>(LIMIT);
  {
    // Shares held by two threads at once add up, whatever the scheduling.
    std::barrier phases(2);
    std::vector<std::thread> pair;
    for (int t = 0; t < 2; ++t) {
      pair.emplace_back([&] {
        ByteBudget::Share share(budget);
        EXPECT_TRUE(share.try_grow(300));
        phases.arrive_and_wait();
        EXPECT_EQ(budget->held(), 600u);
        phases.arrive_and_wait();
      });
    }
    for (auto& thread : pair) thread.join();
  }
  std::atomic<std::uint64_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ByteBudget::Share share(budget);
        if (!share.try_grow(300)) continue;
        std::uint64_t now = budget->held();
        std::uint64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(peak.load(), LIMIT);
  EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace mnera
