// Memory reads and writes: look-ups, recent and keyword lists, archive and restore, deletion,
// paging, the per-day timeline and the export walk.
#include <chrono>

#include "common/time_iso.h"
#include "store/store_fixture.h"

namespace mnera::test {
namespace {

using Ids = std::vector<std::string>;

std::string at_second(int i) { return format_wire(parse_iso("2026-01-01T00:00:00Z") + std::chrono::seconds(i)); }

TEST_F(StoreTest, GetMemoriesByIdsFollowsTheArgumentOrder) {
  insert({.id = "a"});
  insert({.id = "b", .archived = true});
  EXPECT_EQ(ids_of(run(store.get_memories_by_ids({"b", "x", "a", "b"}))), (Ids{"b", "a", "b"}));
  EXPECT_TRUE(run(store.get_memories_by_ids({})).empty());
  EXPECT_FALSE(run(store.find_memory_by_id("x")));
  EXPECT_FALSE(run(store.find_by_hash("no-such-hash")));
}

TEST_F(StoreTest, TouchCountsEachMemoryOnce) {
  insert({.id = "a"});
  insert({.id = "b"});
  run(store.touch_memories({"a", "a", "x"}, "2026-04-01T08:00:00+01:00"));
  auto a = run(store.find_memory_by_id("a"));
  EXPECT_EQ(a->access_count, 1);
  EXPECT_EQ(a->last_accessed_at, "2026-04-01T07:00:00Z");
  EXPECT_EQ(a->updated_at, "2026-04-01T07:00:00Z");
  EXPECT_EQ(run(store.find_memory_by_id("b"))->access_count, 0);
  run(store.touch_memories({}, "not a time"));  // nothing to touch: nothing read
}

TEST_F(StoreTest, SetSupersedes) {
  insert({.id = "a"});
  run(store.set_memory_supersedes("a", "old"));
  run(store.set_memory_supersedes("unknown", "old"));
  EXPECT_EQ(run(store.find_memory_by_id("a"))->supersedes, "old");
}

TEST_F(StoreTest, RecentListOrderAndConditions) {
  insert({.id = "low", .created_at = at_second(5), .importance = 0.2});
  insert({.id = "old9", .created_at = at_second(1), .importance = 0.9});
  insert({.id = "new9", .created_at = at_second(2), .importance = 0.9, .project_id = "p2"});
  insert({.id = "arch", .created_at = at_second(3), .importance = 1.0, .archived = true});
  auto m = make_memory({.id = "typed", .created_at = at_second(4), .importance = 0.5});
  m.memory_type = "decision";
  m.source_agent = "other";
  run(store.insert_memory(m));

  auto filter = [](auto fill) {
    MemoryFilterModel f;
    fill(f);
    return std::optional<MemoryFilterModel>(f);
  };
  struct Case {
    const char* name;
    std::optional<MemoryFilterModel> filter;
    bool include_archived;
    int limit;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"no filter: importance, then newest", std::nullopt, false, 10, {"new9", "old9", "typed", "low"}},
      {"archived included on request", std::nullopt, true, 10, {"arch", "new9", "old9", "typed", "low"}},
      {"limit", std::nullopt, false, 2, {"new9", "old9"}},
      {"filter's own include_archived is not read",
       filter([](auto& f) { f.include_archived = true; }),
       false,
       10,
       {"new9", "old9", "typed", "low"}},
      {"memory type", filter([](auto& f) { f.memory_type = "decision"; }), false, 10, {"typed"}},
      {"source agent", filter([](auto& f) { f.source_agent = "other"; }), false, 10, {"typed"}},
      {"empty source agent is no condition",
       filter([](auto& f) { f.source_agent = ""; }),
       false,
       10,
       {"new9", "old9", "typed", "low"}},
      {"project", filter([](auto& f) { f.project_id = "p2"; }), false, 10, {"new9"}},
      {"empty project is no condition",
       filter([](auto& f) { f.project_id = ""; }),
       false,
       10,
       {"new9", "old9", "typed", "low"}},
      {"min importance inclusive",
       filter([](auto& f) { f.min_importance = 0.5; }),
       false,
       10,
       {"new9", "old9", "typed"}},
      {"min importance 0 is a condition",
       filter([](auto& f) { f.min_importance = 0.0; }),
       false,
       10,
       {"new9", "old9", "typed", "low"}},
      {"date range inclusive, offsets converted",
       filter([](auto& f) {
         f.date_range = DateRangeModel{"2026-01-01T01:00:02+01:00", at_second(4)};
       }),
       false,
       10,
       {"new9", "typed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(run(store.list_recent_memories(c.limit, c.filter, c.include_archived))), c.expected);
  }
}

TEST_F(StoreTest, TagFilterKeepsAllOfAndReadsLimitedRows) {
  // 60 untagged memories of high importance come first; the tagged ones sit behind them.
  for (int i = 0; i < 60; ++i) insert({.id = "u" + std::to_string(i), .created_at = at_second(i), .importance = 0.9});
  insert({.id = "both", .created_at = at_second(100), .importance = 0.5, .tags = {"t2", "x", "t1"}});
  insert({.id = "one", .created_at = at_second(101), .importance = 0.6, .tags = {"t1"}});
  insert({.id = "both2", .created_at = at_second(102), .importance = 0.4, .tags = {"t1", "t2"}});

  MemoryFilterModel f;
  f.tags = {"t1", "t2"};
  // limit 3 reads max(15, 50) = 50 rows: all untagged, so nothing comes back.
  EXPECT_TRUE(run(store.list_recent_memories(3, f, false)).empty());
  // limit 20 reads 100 rows: every memory; only those with both tags, in list order.
  EXPECT_EQ(ids_of(run(store.list_recent_memories(20, f, false))), (Ids{"both", "both2"}));
  EXPECT_EQ(ids_of(run(store.list_recent_memories(1, f, false))), Ids{});
  f.tags = {"t1"};
  // limit 13 reads 65 rows, the first to reach the tagged ones.
  EXPECT_EQ(ids_of(run(store.list_recent_memories(12, f, false))), Ids{});
  EXPECT_EQ(ids_of(run(store.list_recent_memories(13, f, false))), (Ids{"one", "both", "both2"}));
}

TEST_F(StoreTest, KeywordSearchMatchesLiterallyAndIgnoresAsciiCase) {
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"pct", "100% sure"},        {"zeros", "1000 sure"},  {"under", "snake_case name"}, {"x", "snakeXcase name"},
      {"slash", R"(path C:\dir)"}, {"plain", "path C:dir"}, {"err", "ERROR in build"},    {"accent", "Écrit"},
  };
  int i = 0;
  for (const auto& [id, content] : contents) insert({.id = id, .created_at = at_second(i++), .content = content});

  struct Case {
    Ids terms;
    Ids expected;  // all importance 0.5: newest first
  };
  const std::vector<Case> cases = {
      {{"0%"}, {"pct"}},
      {{"%"}, {"pct"}},
      {{"e_c"}, {"under"}},
      {{"_"}, {"under"}},
      {{R"(\d)"}, {"slash"}},
      {{R"(\)"}, {"slash"}},
      {{"error"}, {"err"}},
      {{"BUILD"}, {"err"}},
      {{"écrit"}, {}},  // only ASCII letters ignore case
      {{"Écrit"}, {"accent"}},
      {{"sure", "build"}, {"err", "zeros", "pct"}},
      {{"'; DROP TABLE memories; --"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terms.front());
    EXPECT_EQ(ids_of(run(store.search_memories_by_keyword(c.terms, 10, std::nullopt, false))), c.expected);
  }
  EXPECT_THROW(run(store.search_memories_by_keyword({}, 10, std::nullopt, false)), std::invalid_argument);
  EXPECT_EQ(run(store.count_project_memories("p1")), 8);
}

TEST_F(StoreTest, KeywordSearchAppliesFilterAndTags) {
  insert({.id = "a", .created_at = at_second(1), .tags = {"t"}, .content = "deploy script"});
  insert({.id = "b", .created_at = at_second(2), .content = "deploy notes"});
  insert({.id = "c", .created_at = at_second(3), .tags = {"t"}, .archived = true, .content = "deploy old"});
  insert({.id = "d", .created_at = at_second(4), .project_id = "p2", .content = "deploy elsewhere"});
  MemoryFilterModel f;
  f.project_id = "p1";
  EXPECT_EQ(ids_of(run(store.search_memories_by_keyword({"deploy"}, 10, f, false))), (Ids{"b", "a"}));
  EXPECT_EQ(ids_of(run(store.search_memories_by_keyword({"deploy"}, 10, f, true))), (Ids{"c", "b", "a"}));
  f.tags = {"t"};
  EXPECT_EQ(ids_of(run(store.search_memories_by_keyword({"deploy"}, 10, f, true))), (Ids{"c", "a"}));
}

TEST_F(StoreTest, ArchiveAndRestore) {
  insert({.id = "a"});
  EXPECT_TRUE(run(store.archive_memory("a", "2026-03-02T00:00:00Z")));
  EXPECT_TRUE(run(store.archive_memory("a", "2026-03-03T00:00:00Z")));
  auto a = run(store.find_memory_by_id("a"));
  EXPECT_TRUE(a->is_archived);
  EXPECT_EQ(a->updated_at, "2026-03-03T00:00:00Z");
  EXPECT_FALSE(run(store.archive_memory("x", "2026-03-03T00:00:00Z")));

  EXPECT_TRUE(run(store.restore_memory("a", "2026-03-04T00:00:00Z")));
  EXPECT_FALSE(run(store.restore_memory("a", "2026-03-05T00:00:00Z")));
  EXPECT_FALSE(run(store.restore_memory("x", "2026-03-05T00:00:00Z")));
  a = run(store.find_memory_by_id("a"));
  EXPECT_FALSE(a->is_archived);
  EXPECT_EQ(a->updated_at, "2026-03-04T00:00:00Z");
}

TEST_F(StoreTest, DeleteReportsRemovedIdsOnceInOrder) {
  insert({.id = "a"});
  insert({.id = "b"});
  run(store.create_memory_shares("a", "agent", {"t"}));
  EXPECT_EQ(run(store.delete_memories({"b", "a", "a", "z"})), (Ids{"b", "a"}));
  EXPECT_EQ(run(store.delete_memories({"a", "z"})), Ids{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_shares"), 1);  // shares are left alone
}

TEST_F(StoreTest, DeleteIsAllOrNothing) {
  insert({.id = "a"});
  insert({.id = "b"});
  insert({.id = "c"});
  raw()->exec(
      "CREATE TRIGGER keep_c BEFORE DELETE ON memories WHEN old.id = 'c' BEGIN SELECT RAISE(ABORT, 'c is kept'); "
      "END");
  EXPECT_THROW(run(store.delete_memories({"a", "b", "c"})), DbError);
  EXPECT_EQ(ids_of(run(store.get_memories_by_ids({"a", "b", "c"}))), (Ids{"a", "b", "c"}));
  // The store's connection is usable afterwards (no transaction left open).
  EXPECT_EQ(run(store.delete_memories({"a"})), Ids{"a"});
}

TEST_F(StoreTest, ListMemoriesPagesNewestFirst) {
  for (int i = 0; i < 120; ++i) insert({.id = "p" + std::to_string(i), .created_at = at_second(i)});
  for (int i = 0; i < 3; ++i) {
    insert({.id = "g" + std::to_string(i),
            .created_at = at_second(200 + i),
            .project_id = std::string(DEFAULT_PROJECT_ID)});
  }
  insert({.id = "archived", .created_at = at_second(300), .archived = true});

  auto page1 = run(store.list_memories("p1"));
  EXPECT_EQ(page1.total, 120);
  ASSERT_EQ(page1.records.size(), 50u);
  EXPECT_EQ(page1.records.front().id, "p119");
  auto page2 = run(store.list_memories("p1", false, 2, 50));
  EXPECT_EQ(page2.records.front().id, "p69");  // the 51st newest
  auto page3 = run(store.list_memories("p1", false, 3, 50));
  EXPECT_EQ(page3.records.size(), 20u);
  EXPECT_TRUE(run(store.list_memories("p1", false, 4, 50)).records.empty());

  auto global = run(store.list_memories("p1", true));
  EXPECT_EQ(global.total, 3);
  EXPECT_EQ(ids_of(global.records), (Ids{"g2", "g1", "g0"}));

  auto all = run(store.list_memories(std::nullopt, false, 1, 2));
  EXPECT_EQ(all.total, 123);
  EXPECT_EQ(ids_of(all.records), (Ids{"g2", "g1"}));
}

TEST_F(StoreTest, MemoriesByDayCountsNonArchivedFromTheWindowStart) {
  using std::chrono::days;
  auto today = std::chrono::floor<days>(now_utc());
  auto day_text = [](auto d) { return format_stored(Instant(d)).substr(0, 10); };
  insert({.id = "today1", .created_at = format_wire(Instant(today) + std::chrono::minutes(1))});
  insert({.id = "today2", .created_at = format_wire(Instant(today))});
  insert({.id = "yesterday", .created_at = format_wire(Instant(today - days(1)))});
  insert({.id = "two_days", .created_at = format_wire(Instant(today - days(1)) - std::chrono::microseconds(1))});
  insert({.id = "archived", .created_at = format_wire(Instant(today)), .archived = true});

  auto one = run(store.memories_by_day(1));
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].date, day_text(today - days(1)));
  EXPECT_EQ(one[0].count, 1);
  EXPECT_EQ(one[1].date, day_text(today));
  EXPECT_EQ(one[1].count, 2);
  EXPECT_EQ(one[1].to_json().dump(), R"({"date":")" + day_text(today) + R"(","count":2})");
  EXPECT_EQ(run(store.memories_by_day()).size(), 3u);
}

std::vector<StoredMemoryRecord> drain(StoreSequence<StoredMemoryRecord>& seq, int at_most = -1) {
  return run_sync([&]() -> Task<std::vector<StoredMemoryRecord>> {
    std::vector<StoredMemoryRecord> out;
    while (at_most < 0 || static_cast<int>(out.size()) < at_most) {
      auto next = co_await seq.next();
      if (!next) break;
      out.push_back(std::move(*next));
    }
    co_return out;
  }());
}

TEST_F(StoreTest, IterMemoriesWalksOldestFirstWithScope) {
  insert({.id = "c", .created_at = at_second(3), .archived = true});
  insert({.id = "a", .created_at = at_second(1), .project_id = "p2"});
  insert({.id = "b2", .created_at = at_second(2)});
  insert({.id = "b1", .created_at = at_second(2)});
  insert({.id = "d", .created_at = at_second(4), .project_id = "p3"});

  struct Case {
    const char* name;
    ExportScope scope;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"everything, ties by id", {}, {"a", "b1", "b2", "c", "d"}},
      {"empty filter means all", {.project_filter = Ids{}}, {"a", "b1", "b2", "c", "d"}},
      {"project filter", {.project_filter = Ids{"p2", "p3"}}, {"a", "d"}},
      {"since and until inclusive", {.since = at_second(2), .until = "2026-01-01T01:00:03+01:00"}, {"b1", "b2", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seq = store.iter_memories(c.scope);
    EXPECT_EQ(ids_of(drain(*seq)), c.expected);
    EXPECT_FALSE(run(seq->next()));  // stays at its end
  }
  EXPECT_THROW(store.iter_memories({.since = "not a time"}), TimeParseError);
}

TEST_F(StoreTest, IterMemoriesNeitherRepeatsNorSkipsWhenRowsChangeDuringTheWalk) {
  Ids expected;
  for (int i = 0; i < 1000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "m%04d", i);
    // Pairs of memories share one creation time, so the walk relies on the id as tie-break.
    insert({.id = id, .created_at = at_second(i / 2)});
    expected.push_back(id);
  }
  auto seq = store.iter_memories({});
  auto first = drain(*seq, 500);  // the first batch is used up; the second is not read yet
  // Rows before the walk's position change: an older memory is added, read ones are deleted.
  insert({.id = "early", .created_at = "2025-01-01T00:00:00Z"});
  run(store.delete_memories({"m0000", "m0001", "m0002"}));
  auto rest = drain(*seq);
  auto got = ids_of(first);
  for (auto& id : ids_of(rest)) got.push_back(id);
  EXPECT_EQ(got, expected);
}

TEST_F(StoreTest, IterMemoriesPicksUpRowsAddedAheadOfTheWalk) {
  for (int i = 0; i < 600; ++i) insert({.id = "m" + std::to_string(1000 + i), .created_at = at_second(i)});
  auto seq = store.iter_memories({});
  auto first = drain(*seq, 10);
  insert({.id = "late", .created_at = at_second(5000)});
  auto rest = drain(*seq);
  EXPECT_EQ(first.size() + rest.size(), 601u);
  EXPECT_EQ(rest.back().id, "late");
}

}  // namespace
}  // namespace mnera::test
