// Behaviour both memory stores share, run against each: the embedded store and the Postgres
// store of server mode give the same results in the same order.
#include <algorithm>
#include <chrono>

#include "common/time_iso.h"
#include "store/backend_fixture.h"

namespace mnera::test {
namespace {

using Names = std::vector<std::string>;

// A wire-form time i seconds after a fixed start, which gives test rows distinct creation times in
// a known order.
std::string at_second(int i) { return format_wire(parse_iso("2026-01-01T00:00:00Z") + std::chrono::seconds(i)); }

TEST_P(BackendStoreTest, LookUpsTouchAndSupersedes) {
  insert({.id = "a"});
  insert({.id = "b", .archived = true});
  // Results follow the request order. Duplicates are repeated, unknown ids are skipped, and
  // archived rows are still returned.
  EXPECT_EQ(names(run(store().get_memories_by_ids({uid("b"), uid("x"), uid("a"), uid("b")}))), (Names{"b", "a", "b"}));
  EXPECT_FALSE(run(store().find_memory_by_id(uid("x"))));
  // The fixture's content for id a hashes to this value, so a lookup by hash finds the same row as
  // a lookup by id.
  auto a = run(store().find_by_hash(sha256_hex("memory a")));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_json(), memory({.id = "a"}).to_json());

  // The duplicate id raises the count only once, and the unknown id is ignored. 08:00:00.25 at
  // +01:00 becomes 07:00:00.250000 UTC.
  run(store().touch_memories({uid("a"), uid("a"), uid("x")}, "2026-04-01T08:00:00.25+01:00"));
  a = run(store().find_memory_by_id(uid("a")));
  EXPECT_EQ(a->access_count, 1);
  EXPECT_EQ(a->last_accessed_at, "2026-04-01T07:00:00.250000Z");
  EXPECT_EQ(a->updated_at, "2026-04-01T07:00:00.250000Z");
  // Touching changes the access fields and updated_at, but never created_at.
  EXPECT_EQ(a->created_at, "2026-03-01T10:00:00Z");

  run(store().set_memory_supersedes(uid("a"), uid("old")));
  // Setting supersedes on an unknown memory is silently a no-op.
  run(store().set_memory_supersedes(uid("unknown"), uid("old")));
  EXPECT_EQ(run(store().find_memory_by_id(uid("a")))->supersedes, uid("old"));
}

// Lists order by importance, highest first, then by creation time, newest first. Each filter field
// narrows the list, and archived rows appear only on request.
TEST_P(BackendStoreTest, RecentAndKeywordListsOrderAndConditions) {
  insert({.id = "low", .created_at = at_second(5), .importance = 0.2, .content = "Alpha low"});
  insert({.id = "old9", .created_at = at_second(1), .importance = 0.9, .tags = {"t1", "t2"}});
  insert({.id = "new9", .created_at = at_second(2), .importance = 0.9, .tags = {"t1"}, .project_id = "p2"});
  insert({.id = "arch", .created_at = at_second(3), .importance = 1.0, .archived = true, .content = "alpha 100%"});
  auto typed = memory({.id = "typed", .created_at = at_second(4), .importance = 0.5, .content = "ALPHA_x"});
  typed.memory_type = "decision";
  typed.source_agent = "other";
  run(store().insert_memory(typed));

  // Builds an optional filter from a lambda that fills in only the fields one case needs.
  auto filter = [](auto fill) {
    MemoryFilterModel f;
    fill(f);
    return std::optional<MemoryFilterModel>(f);
  };
  const auto p2 = uid("p2");
  struct Case {
    const char* name;
    std::optional<MemoryFilterModel> filter;
    bool include_archived;
    int limit;
    Names expected;
  };
  // With no filter: new9 and old9 tie on 0.9, so the newer new9 comes first, then typed at 0.5 and
  // low at 0.2. arch is archived and is left out.
  const std::vector<Case> cases = {
      {"no filter: importance, then newest", std::nullopt, false, 10, {"new9", "old9", "typed", "low"}},
      {"archived included on request", std::nullopt, true, 10, {"arch", "new9", "old9", "typed", "low"}},
      {"limit", std::nullopt, false, 2, {"new9", "old9"}},
      {"memory type", filter([](auto& f) { f.memory_type = "decision"; }), false, 10, {"typed"}},
      {"source agent", filter([](auto& f) { f.source_agent = "other"; }), false, 10, {"typed"}},
      {"project", filter([&](auto& f) { f.project_id = p2; }), false, 10, {"new9"}},
      {"min importance inclusive",
       filter([](auto& f) { f.min_importance = 0.5; }),
       false,
       10,
       {"new9", "old9", "typed"}},
      {"date range inclusive, offsets converted",
       filter([](auto& f) {
         // 01:00:02 at +01:00 is second 2 in UTC, so the range covers seconds 2 to 4 inclusive:
         // new9 (2) and typed (4). arch (3) is archived.
         f.date_range = DateRangeModel{"2026-01-01T01:00:02+01:00", at_second(4)};
       }),
       false,
       10,
       {"new9", "typed"}},
      {"tags: all of them",
       filter([](auto& f) {
         // Every listed tag must be present, whatever order they are given in. new9 has only t1
         // and is left out.
         f.tags = {"t2", "t1"};
       }),
       false,
       10,
       {"old9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(run(store().list_recent_memories(c.limit, c.filter, c.include_archived))), c.expected);
  }

  struct KeywordCase {
    const char* name;
    std::vector<std::string> terms;
    bool include_archived;
    Names expected;
  };
  // "alpha" matches "Alpha low" and "ALPHA_x", listed by importance. With archived rows included,
  // "a%x" would match "ALPHA_x" if % acted as a wildcard, so the empty result shows it is taken
  // literally.
  const std::vector<KeywordCase> keyword_cases = {
      {"ASCII case ignored", {"alpha"}, false, {"typed", "low"}},
      {"any of the terms", {"nothing", "LOW"}, false, {"low"}},
      {"underscore matches itself", {"a_x"}, false, {"typed"}},
      {"percent matches itself", {"100%"}, true, {"arch"}},
      {"percent is no wildcard", {"a%x"}, true, {}},
  };
  for (const auto& c : keyword_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(run(store().search_memories_by_keyword(c.terms, 10, std::nullopt, c.include_archived))),
              c.expected);
  }
}

// When importance and creation time tie, the smaller stored id comes first in the recent list, the
// keyword search and paging alike.
TEST_P(BackendStoreTest, EqualImportanceAndTimeListInIdOrder) {
  // Copies of one importance and creation time, written in the reverse of their id order: every
  // list gives them by smaller id, whatever order the rows were written in.
  Names by_id;
  for (int i = 0; i < 6; ++i) by_id.push_back("copy" + std::to_string(i));
  // Sorted by uid rather than by name, because the store orders by the stored id.
  std::sort(by_id.begin(), by_id.end(), [&](const auto& a, const auto& b) { return uid(a) < uid(b); });
  // Written in reverse id order, so any order that merely follows insertion fails the check.
  for (auto it = by_id.rbegin(); it != by_id.rend(); ++it) insert({.id = *it, .content = "same words " + *it});
  const Names first_four(by_id.begin(), by_id.begin() + 4);

  EXPECT_EQ(names(run(store().list_recent_memories(4, std::nullopt, false))), first_four);
  EXPECT_EQ(names(run(store().search_memories_by_keyword({"same"}, 4, std::nullopt, false))), first_four);
  // Pages are numbered from 1. Page 1 of size 4 takes the first four ids, and page 2 takes the
  // remaining two.
  EXPECT_EQ(names(run(store().list_memories(uid("p1"), false, 1, 4)).records), first_four);
  const Names next_two(by_id.begin() + 4, by_id.end());
  EXPECT_EQ(names(run(store().list_memories(uid("p1"), false, 2, 4)).records), next_two);
}

TEST_P(BackendStoreTest, ArchiveRestoreDeleteAndCount) {
  insert({.id = "a"});
  insert({.id = "b"});
  // Archiving an already archived row still returns true; only an unknown id gives false.
  EXPECT_TRUE(run(store().archive_memory(uid("a"), "2026-05-01T00:00:00Z")));
  EXPECT_TRUE(run(store().archive_memory(uid("a"), "2026-05-01T00:00:00Z")));
  EXPECT_FALSE(run(store().archive_memory(uid("x"), "2026-05-01T00:00:00Z")));
  EXPECT_TRUE(run(store().find_memory_by_id(uid("a")))->is_archived);
  EXPECT_TRUE(run(store().restore_memory(uid("a"), "2026-05-02T00:00:00Z")));
  // Restoring a row that is no longer archived returns false.
  EXPECT_FALSE(run(store().restore_memory(uid("a"), "2026-05-02T00:00:00Z")));
  EXPECT_EQ(run(store().find_memory_by_id(uid("a")))->updated_at, "2026-05-02T00:00:00Z");
  EXPECT_EQ(run(store().count_project_memories(uid("p1"))), 2);

  // Returns only the ids actually deleted, in request order, with unknown and repeated ids left
  // out.
  auto deleted = run(store().delete_memories({uid("b"), uid("x"), uid("b"), uid("a")}));
  std::vector<std::string> deleted_names;
  for (const auto& id : deleted) deleted_names.push_back(name_of(id));
  EXPECT_EQ(deleted_names, (Names{"b", "a"}));
  EXPECT_EQ(run(store().count_project_memories(uid("p1"))), 0);
}

// Pages come newest first: m4, m3 | m2, m1 | m0, so page 2 of size 2 is m2, m1. Totals count
// non-archived rows in scope.
TEST_P(BackendStoreTest, ListMemoriesPagesNewestFirst) {
  for (int i = 0; i < 5; ++i) insert({.id = "m" + std::to_string(i), .created_at = at_second(i)});
  insert({.id = "g", .created_at = at_second(10), .project_id = "global"});
  insert({.id = "gone", .created_at = at_second(11), .archived = true});
  auto page = run(store().list_memories(uid("p1"), false, 2, 2));
  EXPECT_EQ(page.total, 5);
  EXPECT_EQ(names(page.records), (Names{"m2", "m1"}));
  // With no project, every project is counted except the archived row: five plus g makes six, with
  // g the newest.
  auto all = run(store().list_memories(std::nullopt, false, 1, 50));
  EXPECT_EQ(all.total, 6);
  EXPECT_EQ(names(all.records).front(), "g");
  // global_only restricts the list to the default project, which holds none of these rows.
  auto global = run(store().list_memories(std::nullopt, true, 1, 50));
  EXPECT_EQ(global.total, 0);
}

TEST_P(BackendStoreTest, ListPagesAsIndexAndOutlinesMatchTheWholePage) {
  for (int i = 0; i < 5; ++i) {
    insert({.id = "m" + std::to_string(i),
            .created_at = at_second(i),
            .tags = {"t" + std::to_string(i)},
            .content = std::string(100 * (i + 1), 'x') + "é"});
  }
  insert({.id = "g", .created_at = at_second(10), .project_id = "global"});
  insert({.id = "gone", .created_at = at_second(11), .archived = true});
  struct Case {
    std::string name;
    std::optional<std::string> project_id;
    bool global_only;
    int page;
    int page_size;
  };
  const std::vector<Case> cases{
      {"one project, second page", uid("p1"), false, 2, 2},
      {"every project", std::nullopt, false, 1, 50},
      {"default project only", std::nullopt, true, 1, 50},
      {"past the end", uid("p1"), false, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index and outline listings must page exactly like the full listing, including past the
    // end, where all three are empty.
    MemoryPage whole = run(store().list_memories(c.project_id, c.global_only, c.page, c.page_size));
    MemoryPageIndex index = run(store().index_memory_page(c.project_id, c.global_only, c.page, c.page_size));
    MemoryPage outlines = run(store().list_memory_outlines(c.project_id, c.global_only, c.page, c.page_size));
    EXPECT_EQ(index.total, whole.total);
    EXPECT_EQ(outlines.total, whole.total);
    ASSERT_EQ(index.memories.size(), whole.records.size());
    ASSERT_EQ(outlines.records.size(), whole.records.size());
    for (std::size_t i = 0; i < whole.records.size(); ++i) {
      const StoredMemoryRecord& record = whole.records[i];
      EXPECT_EQ(index.memories[i].id, record.id);
      // The texts' bytes as stored: at least the content's UTF-8 bytes, about the record's texts.
      EXPECT_GE(index.memories[i].bytes, record.content.size());
      // The byte figure stays within two bytes of text_bytes for the same record.
      EXPECT_LE(index.memories[i].bytes, MemoryPageIndex::text_bytes(record) + 2);
      StoredMemoryRecord outline = outlines.records[i];
      EXPECT_TRUE(outline.content.empty());
      // Once the full content is put back, the outline must equal the full record in every other
      // field.
      outline.content = record.content;
      EXPECT_EQ(outline.to_json(), record.to_json());
    }
  }
}

// Walks every memory oldest first, by time and then id, in batches. With three rows per second,
// rows 498, 499 and 500 share a time across the 500-row batch boundary.
TEST_P(BackendStoreTest, IterMemoriesWalksOldestFirstWithScope) {
  // More than one batch of 500, with equal creation times across the batch boundary.
  for (int i = 0; i < 520; ++i) {
    insert({.id = "m" + std::to_string(i), .created_at = at_second(i / 3), .project_id = i % 2 ? "p1" : "p2"});
  }
  auto walk = [&](ExportScope scope) {
    auto sequence = store().iter_memories(std::move(scope));
    std::vector<StoredMemoryRecord> out;
    while (auto r = run(sequence->next())) out.push_back(std::move(*r));
    return out;
  };
  auto all = walk({});
  ASSERT_EQ(all.size(), 520u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    // Strictly increasing pairs show no row is repeated, and the count of 520 shows none is
    // skipped.
    ASSERT_LT(std::make_pair(parse_iso(all[i - 1].created_at), all[i - 1].id),
              std::make_pair(parse_iso(all[i].created_at), all[i].id));
  }
  // p1 holds the odd i. The until bound, 01:00:05 at +01:00, is second 5 in UTC, so seconds 3 to 5
  // cover i from 9 to 17, and the odd ones are 9, 11, 13, 15 and 17.
  auto scoped = walk({.project_filter = std::vector<std::string>{uid("p1")},
                      .since = at_second(3),
                      .until = "2026-01-01T01:00:05+01:00"});
  auto scoped_names = names(scoped);
  // Sorted as text, so m9 comes after m17.
  std::sort(scoped_names.begin(), scoped_names.end());
  EXPECT_EQ(scoped_names, (Names{"m11", "m13", "m15", "m17", "m9"}));
  for (const auto& r : scoped) {
    EXPECT_EQ(r.project_id, uid("p1"));
    EXPECT_GE(parse_iso(r.created_at), parse_iso(at_second(3)));
    EXPECT_LE(parse_iso(r.created_at), parse_iso(at_second(5)));
  }
}

TEST_P(BackendStoreTest, ProjectsResolveGetUpsertAndIterate) {
  // No name resolves to the default project, named "default"; an empty name does the same.
  EXPECT_EQ(run(store().resolve_project_id(std::nullopt)).to_json(),
            (ProjectRef{std::string(DEFAULT_PROJECT_ID), "default"}).to_json());
  EXPECT_EQ(run(store().resolve_project_id("")).id, DEFAULT_PROJECT_ID);
  auto alpha = run(store().resolve_project_id("alpha-project-name"));
  EXPECT_EQ(alpha.name, "alpha-project-name");
  // The same name always resolves to the same id, and a different name gets a different id.
  EXPECT_EQ(run(store().resolve_project_id("alpha-project-name")).id, alpha.id);
  EXPECT_NE(run(store().resolve_project_id("beta-project-name")).id, alpha.id);

  auto found = run(store().get_project(alpha.id));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "alpha-project-name");
  EXPECT_TRUE(found->created_at && found->created_at->back() == 'Z');
  // get_project also accepts a project's name in place of its id.
  EXPECT_EQ(run(store().get_project("alpha-project-name"))->id, alpha.id);
  EXPECT_FALSE(run(store().get_project(uid("nothing"))));

  run(store().upsert_project({uid("own"), "own", "/some/path"}));
  // The second upsert replaces the name, and a null path clears the stored one.
  run(store().upsert_project({uid("own"), "renamed", std::nullopt}));
  auto own = run(store().get_project(uid("own")));
  EXPECT_EQ(own->name, "renamed");
  EXPECT_EQ(own->path, std::nullopt);

  // Only the projects named in the filter are yielded.
  auto sequence = store().iter_projects({.project_filter = std::vector<std::string>{alpha.id, uid("own")}});
  Names listed;
  while (auto p = run(sequence->next())) listed.push_back(p->name);
  EXPECT_EQ(listed, (Names{"alpha-project-name", "renamed"}));
}

TEST_P(BackendStoreTest, SharesAndAgents) {
  insert({.id = "a"});
  insert({.id = "b"});
  // Each recipient gets its own share row. The share for an unknown memory gives bob no pending
  // entry, so he has two.
  run(store().create_memory_shares(uid("a"), "alice", {"bob", "carol"}));
  run(store().create_memory_shares(uid("b"), "alice", {"bob"}));
  run(store().create_memory_shares(uid("gone"), "alice", {"bob"}));
  auto pending = run(store().fetch_pending_shares("bob"));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(name_of(pending[0].memory.id), "a");
  EXPECT_EQ(name_of(pending[1].memory.id), "b");
  // Acknowledging removes only that share, leaving bob's other share and carol's copy of the same
  // memory pending.
  run(store().acknowledge_shares({pending[0].share_id}));
  auto left = run(store().fetch_pending_shares("bob"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(name_of(left[0].memory.id), "b");
  EXPECT_EQ(run(store().fetch_pending_shares("carol")).size(), 1u);

  // Agents are keyed by their name, with the id derived from it as a DNS-namespace UUIDv5. A
  // second upsert overwrites the type and display name.
  run(store().upsert_agent({"agent-one", "claude", "One"}));
  run(store().upsert_agent({"agent-one", "codex", "One again"}));
  auto agents = run(store().list_active_agents());
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].id, uuid5_dns("agent-one"));
  EXPECT_EQ(agents[0].agent_type, "codex");
  EXPECT_EQ(agents[0].display_name, "One again");
  EXPECT_EQ(agents[0].registered_at.back(), 'Z');
  EXPECT_EQ(run(store().get_mnera_stats()).agent_count, 1);
}

// The second upsert shares the query hash and model key, so it updates the existing row and
// returns its id e1. It replaces the response but keeps created_at. Midnight at +02:00 comes back
// as 22:00 of the previous day in UTC.
TEST_P(BackendStoreTest, CacheRowsAndStatistics) {
  SemanticCacheEntry entry{uid("e1"),
                           "hash-1",
                           "query",
                           "answer",
                           std::nullopt,
                           "recall:v1",
                           2,
                           0,
                           "2026-01-01T00:00:00Z",
                           "2999-01-01T00:00:00+02:00"};
  EXPECT_EQ(run(store().upsert_cache_entry(entry)), uid("e1"));
  auto again = entry;
  again.id = uid("e2");
  again.response_text = "newer";
  again.created_at = "2026-02-01T00:00:00Z";
  EXPECT_EQ(run(store().upsert_cache_entry(again)), uid("e1"));
  run(store().increment_cache_hit_count(uid("e1")));
  auto fetched = run(store().fetch_cache_entry(uid("e1")));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->response_text, "newer");
  EXPECT_EQ(fetched->hit_count, 1);
  EXPECT_EQ(fetched->created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(fetched->expires_at, "2998-12-31T22:00:00Z");
  EXPECT_FALSE(run(store().fetch_cache_entry(uid("e3"))));

  SemanticCacheEntry other{uid("o1"),
                           "hash-2",
                           "q",
                           "a",
                           std::nullopt,
                           "RECALL:upper",
                           1,
                           0,
                           "2026-01-01T00:00:00Z",
                           "2999-01-01T00:00:00Z"};
  run(store().upsert_cache_entry(other));
  // The oldest entry is found by created_at across both rows.
  auto stats = run(store().get_cache_stats());
  EXPECT_EQ(stats.total_entries, 2);
  EXPECT_EQ(stats.oldest_entry_at, "2026-01-01T00:00:00Z");

  run(store().record_cache_lookup(true, "2026-01-01T00:00:00Z"));
  run(store().record_cache_lookup(false, "2026-01-01T00:00:00Z"));
  run(store().record_cache_lookup(false, "2026-01-01T00:00:00Z"));
  stats = run(store().get_cache_stats());
  EXPECT_EQ(stats.hit_count, 1);
  EXPECT_EQ(stats.miss_count, 2);
  // The hit rate is hits over all lookups: one of three.
  EXPECT_DOUBLE_EQ(stats.hit_rate, 1.0 / 3.0);

  insert({.id = "m", .archived = true});
  auto corpus = run(store().get_mnera_stats());
  // memory_count includes the archived memory, which archived_memory_count also counts.
  EXPECT_EQ(corpus.memory_count, 1);
  EXPECT_EQ(corpus.archived_memory_count, 1);
  EXPECT_EQ(corpus.cache_entry_count, 2);
  EXPECT_DOUBLE_EQ(corpus.cache_hit_rate, 1.0 / 3.0);

  // Every recall answer is dropped, whatever project is named; the embedded store's LIKE ignores
  // ASCII case, Postgres compares with case, so a capitalised prefix survives there only.
  Names dropped = run(store().invalidate_recall_cache(uid("p1")));
  EXPECT_FALSE(run(store().fetch_cache_entry(uid("e1"))));
  EXPECT_EQ(run(store().fetch_cache_entry(uid("o1"))).has_value(), postgres());
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (postgres() ? Names{uid("e1")} : Names{uid("e1"), uid("o1")}));
}

TEST_P(BackendStoreTest, RecallActivityWritesAccessesLookupAndEntryTogether) {
  insert({.id = "a"});
  insert({.id = "b"});
  // As every road that writes memories does: no cached recall answer is served while a change of
  // the memories has not been followed by a drop of the answers.
  run(store().invalidate_recall_cache(std::nullopt));
  SemanticCacheEntry used{uid("u1"),
                          "hash-u",
                          "used",
                          "answer",
                          std::nullopt,
                          "recall:global",
                          1,
                          0,
                          "2026-01-01T00:00:00Z",
                          "2999-01-01T00:00:00Z"};
  run(store().upsert_cache_entry(used));

  RecallActivity hit;
  hit.cache_hit = true;
  hit.hit_entry_id = uid("u1");
  hit.looked_up_at = "2026-04-01T08:00:00Z";
  // A hit stores no new entry, so no entry id comes back. It raises u1's hit count and the hit
  // metric.
  EXPECT_FALSE(run(store().record_recall_activity(hit)).entry_id);

  RecallActivity miss;
  // The duplicate id is touched once, and the unknown id is ignored.
  miss.touched_ids = {uid("a"), uid("a"), uid("x")};
  miss.touched_at = "2026-04-01T09:00:00Z";
  miss.cache_hit = false;
  miss.looked_up_at = "2026-04-01T09:00:00Z";
  miss.new_entry = SemanticCacheEntry{uid("n1"),
                                      "hash-n",
                                      "new",
                                      "[]",
                                      std::nullopt,
                                      "recall:global",
                                      1,
                                      0,
                                      "2026-04-01T09:00:00Z",
                                      "2999-01-01T00:00:00Z"};
  // A miss with a new entry stores it and returns the stored id.
  EXPECT_EQ(run(store().record_recall_activity(miss)).entry_id, uid("n1"));
  // The same question again keeps its row.
  miss.new_entry->id = uid("n2");
  // With no touches and no lookup, the repeat changes only the entry part, so the miss count stays
  // at one.
  miss.touched_ids.clear();
  miss.cache_hit.reset();
  EXPECT_EQ(run(store().record_recall_activity(miss)).entry_id, uid("n1"));

  auto a = run(store().find_memory_by_id(uid("a")));
  EXPECT_EQ(a->access_count, 1);
  EXPECT_EQ(a->last_accessed_at, "2026-04-01T09:00:00Z");
  EXPECT_EQ(run(store().find_memory_by_id(uid("b")))->access_count, 0);
  EXPECT_EQ(run(store().fetch_cache_entry(uid("u1")))->hit_count, 1);
  auto stats = run(store().get_cache_stats());
  EXPECT_EQ(stats.hit_count, 1);
  EXPECT_EQ(stats.miss_count, 1);
  // u1 and n1; the repeated question added no row.
  EXPECT_EQ(stats.total_entries, 2);

  // Expired recall answers go with the next activity (in the embedded store); live ones and
  // other model keys stay.
  SemanticCacheEntry expired{uid("x1"),
                             "hash-x",
                             "old",
                             "[]",
                             std::nullopt,
                             "recall:global",
                             1,
                             0,
                             "2026-01-01T00:00:00Z",
                             "2026-01-01T00:05:00Z"};
  SemanticCacheEntry other_key{
      uid("k1"), "hash-k", "kept", "a", std::nullopt, "gpt-4", 1, 0, "2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z"};
  run(store().upsert_cache_entry(expired));
  run(store().upsert_cache_entry(other_key));
  RecallActivity sweep;
  sweep.drop_expired_at = "2026-04-01T10:00:00Z";
  // Only the embedded store sweeps here. k1 has expired too, but survives because its model key is
  // not a recall key.
  EXPECT_EQ(run(store().record_recall_activity(sweep)).dropped_ids, postgres() ? Names{} : Names{uid("x1")});
  EXPECT_EQ(run(store().fetch_cache_entry(uid("x1"))).has_value(), postgres());
  EXPECT_TRUE(run(store().fetch_cache_entry(uid("k1"))));
  EXPECT_TRUE(run(store().fetch_cache_entry(uid("n1"))));

  // A bad time fails the whole activity before anything is written.
  RecallActivity bad;
  bad.touched_ids = {uid("b")};
  bad.touched_at = "2026-04-01T09:00:00Z";
  bad.cache_hit = true;
  bad.looked_up_at = "not a time";
  EXPECT_THROW(run(store().record_recall_activity(bad)), TimeParseError);
  // b's valid touch was not applied, because the bad lookup time failed the activity first.
  EXPECT_EQ(run(store().find_memory_by_id(uid("b")))->access_count, 0);
}

TEST_P(BackendStoreTest, ARecallAnswerIsStoredOnlyWhileNoDropCameAfterItsGeneration) {
  // Builds an activity carrying only a new recall answer computed at the given generation, and
  // returns the stored id, or nothing if it was left out.
  auto answer = [&](const std::string& id, std::int64_t generation) {
    RecallActivity activity;
    activity.new_entry = SemanticCacheEntry{
        uid(id), "hash-" + id,           "question " + id,      "[]", std::nullopt, "recall:global", 1,
        0,       "2026-04-01T09:00:00Z", "2999-01-01T00:00:00Z"};
    activity.generation = generation;
    return run(store().record_recall_activity(std::move(activity))).entry_id;
  };
  const std::int64_t before = run(store().recall_answers_generation());
  EXPECT_EQ(answer("current", before), uid("current"));

  // A drop, with or without rows to delete, moves the generation on: an answer computed before it
  // is left out, one computed after it is kept.
  for (int drop = 0; drop < 2; ++drop) {
    const std::int64_t read = run(store().recall_answers_generation());
    run(store().invalidate_recall_cache(std::nullopt));
    const std::string late = "late" + std::to_string(drop);
    // The answer was computed at a generation older than the drop, so it is not stored and no id
    // comes back.
    EXPECT_FALSE(answer(late, read)) << drop;
    EXPECT_FALSE(run(store().fetch_cache_entry(uid(late)))) << drop;
    const std::int64_t now = run(store().recall_answers_generation());
    EXPECT_GT(now, read) << drop;
    EXPECT_EQ(answer("fresh" + std::to_string(drop), now), uid("fresh" + std::to_string(drop))) << drop;
  }
  // The first drop in the loop removed the answer stored before it.
  EXPECT_FALSE(run(store().fetch_cache_entry(uid("current"))));

  // The rest needs a second engine on the same database, which only the Postgres run has.
  if (!postgres()) return;
  // Another engine on the same database: its drop counts here too.
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->database_url = database->url();
  PostgresMemoryStore other(settings);
  const std::int64_t read = run(store().recall_answers_generation());
  run(other.invalidate_recall_cache(std::nullopt));
  EXPECT_FALSE(answer("other", read));
  // Both engines read the same generation, since the counter lives in the shared database.
  EXPECT_EQ(run(other.recall_answers_generation()), run(store().recall_answers_generation()));
  run(other.close());
}

TEST_P(BackendStoreTest, AuditRuns) {
  auto findings = nlohmann::ordered_json::parse(
      R"([{"category": "conflict", "id": 1}, {"category": "gap"}, {"category": "gap"}, {"category": "other"}, 3])");
  run(store().save_audit_run({uid("r1"), "project", uid("p1"), findings, 7, 1, "2026-01-02T00:00:00+01:00"}));
  run(store().save_audit_run(
      {uid("r2"), "global", std::nullopt, nlohmann::ordered_json::array(), 3, 0, "2026-01-03T00:00:00Z"}));
  auto got = run(store().get_audit_run(uid("r1")));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->findings.is_array());
  EXPECT_EQ(nlohmann::json(got->findings), nlohmann::json(findings));  // member order aside
  // Midnight at +01:00 is stored as 23:00 of the previous day in UTC.
  EXPECT_EQ(got->run_at, "2026-01-01T23:00:00Z");
  EXPECT_EQ(got->project_id, uid("p1"));
  EXPECT_FALSE(run(store().get_audit_run(uid("r3"))));

  auto history = run(store().get_audit_history());
  ASSERT_EQ(history.size(), 2u);
  // History is newest run first, so r2 leads.
  EXPECT_EQ(name_of(history[0].id), "r2");
  // Counts cover a fixed set of five categories in a fixed order, with zeros for the ones not
  // found.
  EXPECT_EQ(history[1].finding_counts.dump(), R"({"conflict":1,"redundancy":0,"staleness":0,"gap":2,"improvement":0})");
  EXPECT_EQ(run(store().get_audit_history("project", uid("p1"), 20)).size(), 1u);
  // The last argument caps the number of runs returned.
  EXPECT_EQ(run(store().get_audit_history(std::nullopt, std::nullopt, 1)).size(), 1u);

  auto sequence = store().iter_audit_runs({.project_filter = std::vector<std::string>{uid("p1")}});
  auto first = run(sequence->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(name_of(first->id), "r1");
  // r2 has no project, so the project filter yields r1 alone.
  EXPECT_FALSE(run(sequence->next()));
}

TEST_P(BackendStoreTest, ArtifactsDeduplicateSliceExpireAndCount) {
  ArtifactUpload upload;
  upload.project_id = uid("p1");
  upload.media_type = "text/plain";
  upload.canonical_content = "one\ntwo\nThree\nfour";
  upload.content_digest = sha256_hex(upload.canonical_content);
  upload.byte_count = static_cast<std::int64_t>(upload.canonical_content.size());
  upload.line_count = 4;
  upload.token_count = 5;
  upload.created_at = "2026-01-01T01:00:00+01:00";
  upload.expires_at = "2026-01-02T00:00:00Z";
  upload.source.run_id = "run-1";

  // The creation time is converted to UTC, and the URI is built from the new artifact id.
  auto first = run(store().create_or_get_artifact(upload));
  EXPECT_FALSE(first.deduplicated);
  EXPECT_EQ(first.artifact.created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(first.artifact.expires_at, "2026-01-02T00:00:00Z");
  EXPECT_EQ(first.artifact.artifact_uri, "mnera://artifact/" + first.artifact.artifact_id);
  upload.source.run_id = "run-2";
  // The same content in the same project returns the existing artifact unchanged and records the
  // new source.
  auto second = run(store().create_or_get_artifact(upload));
  EXPECT_TRUE(second.deduplicated);
  EXPECT_EQ(second.artifact.to_json(), first.artifact.to_json());
  const auto id = first.artifact.artifact_id;

  auto sources = run(store().list_artifact_sources(id));
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].source_run_id, "run-1");
  EXPECT_EQ(sources[1].source_run_id, "run-2");
  EXPECT_EQ(sources[0].recorded_at.back(), 'Z');

  EXPECT_TRUE(run(store().get_artifact_by_id(uid("p1"), id)));
  // Lookups are bound to the project; only the any-project variant ignores it.
  EXPECT_FALSE(run(store().get_artifact_by_id(uid("p2"), id)));
  EXPECT_TRUE(run(store().get_artifact_by_id_any_project(id)));
  EXPECT_FALSE(run(store().get_artifact_by_id_any_project(uid("none"))));

  auto lines = run(store().expand_artifact_lines(uid("p1"), id, 2, 3, {}));
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->slice.content, "two\nThree");
  // The search ignores case: "three" finds the line "Three".
  EXPECT_EQ(run(store().expand_artifact_search(uid("p1"), id, "three", {}))->slice.content, "Three");
  EXPECT_EQ(run(store().expand_artifact_head_tail(uid("p1"), id, 1, 1, {}))->slice.start_line, 1);
  EXPECT_FALSE(run(store().expand_artifact_lines(uid("p2"), id, 1, 1, {})));

  // 01:00 at +01:00 is exactly the expiry instant in UTC, and the body is cleaned, so an expiry
  // equal to the given time counts as expired.
  auto cleaned = run(store().cleanup_expired_artifact_bodies("2026-01-02T01:00:00+01:00"));
  EXPECT_EQ(cleaned.scanned, 1);
  EXPECT_EQ(cleaned.cleaned, 1);
  EXPECT_EQ(cleaned.already_deleted, 0);
  ASSERT_EQ(cleaned.expired.size(), 1u);
  EXPECT_EQ(cleaned.expired[0].artifact_id, id);
  // The body is already gone, so the second pass counts it as already deleted rather than cleaned.
  auto again = run(store().cleanup_expired_artifact_bodies("2026-01-03T00:00:00Z"));
  EXPECT_EQ(again.cleaned, 0);
  EXPECT_EQ(again.already_deleted, 1);
  // The artifact remains, but its expanded body is now empty.
  EXPECT_EQ(run(store().expand_artifact_lines(uid("p1"), id, 1, 5, {}))->slice.content, "");

  // Before any metric is recorded, there is no update time.
  EXPECT_EQ(run(store().get_expansion_stats()).updated_at, std::nullopt);
  run(store().record_expansion_metrics(10, 100));
  run(store().record_expansion_metrics(20, 50));
  auto totals = run(store().get_expansion_stats());
  EXPECT_EQ(totals.expansion_count, 2);
  // Two expansions at 10 and 20 ms average to 15, and 100 plus 50 tokens total 150.
  EXPECT_DOUBLE_EQ(totals.average_latency_ms, 15.0);
  EXPECT_EQ(totals.total_returned_tokens, 150);
  EXPECT_EQ(totals.updated_at->back(), 'Z');
}

class QuotaStoreTest : public BackendStoreTest {
  // Each project may hold a single artifact.
  void configure(MneraEngineSettings& settings) override { settings.artifact_project_quota = 1; }
};

TEST_P(QuotaStoreTest, ProjectQuotaRefusesNewTextsButNotDuplicates) {
  ArtifactUpload upload;
  upload.project_id = uid("p1");
  upload.media_type = "text/plain";
  upload.canonical_content = "first";
  upload.content_digest = sha256_hex("first");
  upload.created_at = "2026-01-01T00:00:00Z";
  upload.expires_at = "2026-01-02T00:00:00Z";
  run(store().create_or_get_artifact(upload));
  // Returning an existing duplicate is allowed even at the quota.
  EXPECT_TRUE(run(store().create_or_get_artifact(upload)).deduplicated);
  upload.canonical_content = "second";
  upload.content_digest = sha256_hex("second");
  // A new text beyond the quota is refused.
  EXPECT_THROW(run(store().create_or_get_artifact(upload)), ArtifactQuotaExceededError);
}

// Every shared test runs once against each store; the quota test runs against Postgres only.
INSTANTIATE_TEST_SUITE_P(Stores, BackendStoreTest, ::testing::Values(Backend::embedded, Backend::postgres),
                         backend_name);
INSTANTIATE_TEST_SUITE_P(Stores, QuotaStoreTest, ::testing::Values(Backend::postgres), backend_name);

}  // namespace
}  // namespace mnera::test
