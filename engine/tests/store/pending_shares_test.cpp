// Pending shares read for several addressees at once: both stores give the shares of the first
// addressee oldest first, then those of the next, each share once.
#include <set>

#include "store/backend_fixture.h"

namespace mnera::test {
namespace {

using Names = std::vector<std::string>;

class PendingSharesTest : public BackendStoreTest {};

TEST_P(PendingSharesTest, SharesToAnyAddresseeInAddresseeOrder) {
  for (const char* id : {"a", "b", "c", "d"}) insert({.id = id});
  // Shares to the two addressees interleave in time; one is acknowledged, one has lost its memory.
  run(store().create_memory_shares(uid("c"), "alice", {"bob-id"}));
  run(store().create_memory_shares(uid("a"), "alice", {"bob", "carol"}));
  run(store().create_memory_shares(uid("gone"), "alice", {"bob-id"}));
  run(store().create_memory_shares(uid("b"), "alice", {"bob-id"}));
  run(store().create_memory_shares(uid("d"), "alice", {"bob"}));
  auto carol = run(store().fetch_pending_shares("carol"));
  ASSERT_EQ(carol.size(), 1u);
  run(store().acknowledge_shares({carol[0].share_id}));

  struct Case {
    std::vector<std::string> addressees;
    Names memories;
  };
  const std::vector<Case> cases = {
      {{"bob", "bob-id"}, {"a", "d", "c", "b"}},
      {{"bob-id", "bob"}, {"c", "b", "a", "d"}},
      {{"bob", "bob", "bob-id"}, {"a", "d", "c", "b"}},
      {{"bob"}, {"a", "d"}},
      {{"carol", "nobody"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.addressees));
    auto shares = run(store().fetch_pending_shares_to_any(c.addressees));
    Names got;
    std::set<std::string> share_ids;
    for (const auto& share : shares) {
      got.push_back(name_of(share.memory.id));
      share_ids.insert(share.share_id);
    }
    EXPECT_EQ(got, c.memories);
    EXPECT_EQ(share_ids.size(), shares.size());
  }
  // One addressee reads as the single-addressee form does.
  Names single;
  for (const auto& share : run(store().fetch_pending_shares("bob-id"))) single.push_back(name_of(share.memory.id));
  EXPECT_EQ(single, (Names{"c", "b"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, PendingSharesTest, ::testing::Values(Backend::embedded, Backend::postgres),
                         backend_name);

}  // namespace
}  // namespace mnera::test
