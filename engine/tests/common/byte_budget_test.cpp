// The budget of bytes in flight: shares grow only within the limit, give back what they hold when
// they end or move, and many threads growing at once never pass the limit together.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <list>
#include <string>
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

TEST(ByteBudget, TheReserveIsOnlyLentToSmallBodies) {
  auto budget = std::make_shared<ByteBudget>(100, 20);
  ByteBudget::Share bulk(budget);
  EXPECT_TRUE(bulk.try_grow(80));
  EXPECT_FALSE(bulk.try_grow(1));  // bulk holders never grow into the reserve
  {
    ByteBudget::Share small(budget, ByteBudget::Claim::small_body);
    EXPECT_TRUE(small.try_grow(20));
    EXPECT_EQ(budget->held(), 100u);
  }
  // Given back whole when the small body ends, whatever bulk holders have done meanwhile.
  bulk.shrink(30);
  ByteBudget::Share other_bulk(budget);
  EXPECT_TRUE(other_bulk.try_grow(30));
  EXPECT_FALSE(other_bulk.try_grow(1));
  ByteBudget::Share small(budget, ByteBudget::Claim::small_body);
  EXPECT_TRUE(small.try_grow(20));
  EXPECT_EQ(budget->bulk_held(), 80u);
}

// Holders listed with the budget's rule, each cut by giving back all it holds.
struct Holders {
  std::shared_ptr<ByteBudget> budget;
  struct Entry {
    std::string name;
    ByteBudget::Share share;
    ByteBudget::Holding holding;
  };
  std::list<Entry> entries;
  std::vector<std::string> cut;

  Entry& add(std::string name, std::string client, std::uint64_t bytes, bool cuttable = true) {
    Entry& e = entries.emplace_back(Entry{name, ByteBudget::Share(budget), {}});
    EXPECT_TRUE(e.share.try_grow(bytes)) << name;
    ByteBudget::Holder holder;
    holder.client = std::move(client);
    holder.held = [&e] { return e.share.bytes(); };
    if (cuttable) {
      holder.cut = [this, &e] {
        cut.push_back(e.name);
        e.share.shrink(e.share.bytes());
        return true;
      };
    }
    e.holding = budget->list(std::move(holder));
    return e;
  }
};

TEST(ByteBudget, RoomIsMadeByCuttingTheClientMostBeyondItsFairShare) {
  struct Case {
    std::string name;
    // name, client, bytes held (in order of arrival)
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> holders;
    std::string asker_client;
    std::uint64_t asked;
    std::string asker;             // the asker's own listed holder, if any
    std::vector<std::string> cut;  // what make_room cuts, in order, until it says no
  } cases[] = {
      // Bulk holders may take 100 in all, a fair share of 50 each for two clients.
      {"a client far beyond its share gives way to one below it",
       {{"hostile-a", "hostile", 50}, {"hostile-b", "hostile", 40}},
       "honest",
       10,
       "",
       {"hostile-a"}},
      {"of one client, the holder holding most goes first, then the next",
       {{"small", "one", 10}, {"large", "one", 60}, {"middle", "one", 30}},
       "one",
       50,
       "",
       {"large"}},
      {"the asker holding most of its client gives way itself",
       {{"asker", "one", 70}, {"other", "one", 30}},
       "one",
       10,
       "asker",
       {}},
      {"a holder holding nothing is never cut",
       {{"empty-1", "hostile", 0}, {"empty-2", "hostile", 0}, {"asker", "upload", 100}},
       "upload",
       10,
       "asker",
       {}},
      {"an asker that would be as far beyond its share as the holder gives way",
       {{"other", "first", 60}, {"asker", "second", 40}},
       "second",
       20,
       "asker",
       {}},
      {"an answer not yet listed makes room by cutting a body",
       {{"upload", "hostile", 90}},
       "reader",
       10,
       "",
       {"upload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holders holders{std::make_shared<ByteBudget>(100)};
    const ByteBudget::Holding* asking = nullptr;
    for (const auto& [name, client, bytes] : c.holders) {
      auto& e = holders.add(name, client, bytes, name != c.asker);
      if (name == c.asker) asking = &e.holding;
    }
    while (holders.budget->make_room(c.asker_client, c.asked, asking)) {
      ASSERT_LT(holders.cut.size(), 10u);
    }
    EXPECT_EQ(holders.cut, c.cut);
  }
}

}  // namespace
}  // namespace mnera
