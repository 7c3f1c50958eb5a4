// Corpus and cache statistics, semantic-cache rows and saved audit runs.
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/time_iso.h"
#include "store/store_fixture.h"

namespace mnera::test {
namespace {

std::string in_hours(int hours) { return format_offset(now_utc() + std::chrono::hours(hours)); }

SemanticCacheEntry entry(std::string id, std::string query_hash, std::string model = "recall:global",
                         std::int64_t hit_count = 0, int expires_in_hours = 1) {
  SemanticCacheEntry e;
  e.id = std::move(id);
  e.query_hash = std::move(query_hash);
  e.query_text = "query of " + e.id;
  e.response_text = "[]";
  e.embedding_id = e.id;
  e.model = std::move(model);
  e.context_depth = 1;
  e.hit_count = hit_count;
  e.created_at = in_hours(0);
  e.expires_at = in_hours(expires_in_hours);
  return e;
}

TEST_F(StoreTest, HitRateFromLookupCounters) {
  for (bool hit : {true, true, false, true}) run(store.record_cache_lookup(hit, "2026-03-01T10:00:00+00:00"));
  run(store.upsert_cache_entry(entry("e1", "h1", "recall:global", 9)));  // lookups win over entry hits
  auto cache = run(store.get_cache_stats());
  EXPECT_EQ(cache.hit_count, 3);
  EXPECT_EQ(cache.miss_count, 1);
  EXPECT_DOUBLE_EQ(cache.hit_rate, 0.75);
  EXPECT_DOUBLE_EQ(run(store.get_mnera_stats()).cache_hit_rate, 0.75);
  EXPECT_EQ(text_of("SELECT updated_at FROM cache_metrics WHERE scope = ?", "global"), "2026-03-01T10:00:00.000000");
}

TEST_F(StoreTest, HitRateFromLiveEntriesWithoutLookups) {
  EXPECT_DOUBLE_EQ(run(store.get_mnera_stats()).cache_hit_rate, 0.0);
  run(store.upsert_cache_entry(entry("e1", "h1", "recall:global", 1)));
  run(store.upsert_cache_entry(entry("e2", "h2", "llama3", 3)));
  run(store.upsert_cache_entry(entry("old", "h3", "recall:global", 50, -1)));  // expired: not counted
  auto stats = run(store.get_mnera_stats());
  EXPECT_EQ(stats.cache_entry_count, 2);
  EXPECT_DOUBLE_EQ(stats.cache_hit_rate, 4.0 / 6.0);
  auto cache = run(store.get_cache_stats());
  EXPECT_EQ(cache.total_entries, 2);
  EXPECT_DOUBLE_EQ(cache.hit_rate, 0.0);
  ASSERT_TRUE(cache.oldest_entry_at && cache.newest_entry_at);
  EXPECT_LE(*cache.oldest_entry_at, *cache.newest_entry_at);
  EXPECT_EQ(cache.oldest_entry_at->back(), 'Z');
}

TEST_F(StoreTest, CorpusStatistics) {
  auto empty = run(store.get_mnera_stats());
  EXPECT_EQ(empty.to_json().dump(),
            R"({"memory_count":0,"archived_memory_count":0,"cache_entry_count":0,"cache_hit_rate":0.0,)"
            R"("project_count":0,"agent_count":0,"qdrant_vector_count":0})");
  EXPECT_EQ(run(store.get_cache_stats()).to_json().dump(),
            R"({"total_entries":0,"hit_count":0,"miss_count":0,"hit_rate":0.0,"oldest_entry_at":null,)"
            R"("newest_entry_at":null})");
  insert({.id = "a"});
  insert({.id = "b", .archived = true});
  insert({.id = "c", .project_id = "p2"});
  run(store.resolve_project_id("alpha"));
  run(store.resolve_project_id(""));
  run(store.upsert_agent({.id = "x", .agent_type = "t", .display_name = "X"}));
  auto stats = run(store.get_mnera_stats());
  EXPECT_EQ(stats.memory_count, 3);
  EXPECT_EQ(stats.archived_memory_count, 1);
  EXPECT_EQ(stats.project_count, 1);  // the default project has no row
  EXPECT_EQ(stats.agent_count, 1);
  EXPECT_EQ(stats.qdrant_vector_count, 0);
}

TEST_F(StoreTest, UpsertCacheEntryKeepsIdHitCountAndCreatedTime) {
  auto first = entry("e1", "hash", "recall:global", 2);
  first.created_at = "2026-03-01T10:00:00Z";
  EXPECT_EQ(run(store.upsert_cache_entry(first)), "e1");
  run(store.increment_cache_hit_count("e1"));
  run(store.increment_cache_hit_count("unknown"));

  auto second = entry("e2", "hash", "recall:p1", 0, 5);
  second.query_text = "new text";
  second.response_text = "[1]";
  second.embedding_id = std::nullopt;
  second.context_depth = 3;
  second.created_at = "2026-03-09T10:00:00Z";
  second.expires_at = "2026-04-01T12:30:00.5+02:00";
  EXPECT_EQ(run(store.upsert_cache_entry(second)), "e1");
  EXPECT_FALSE(run(store.fetch_cache_entry("e2")));
  auto kept = run(store.fetch_cache_entry("e1"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->to_json().dump(),
            R"({"id":"e1","query_hash":"hash","query_text":"new text","response_text":"[1]","embedding_id":null,)"
            R"("model":"recall:p1","context_depth":3,"hit_count":3,"created_at":"2026-03-01T10:00:00Z",)"
            R"("expires_at":"2026-04-01T10:30:00.500000Z"})");
  auto bad = entry("e3", "h3");
  bad.expires_at = "never";
  EXPECT_THROW(run(store.upsert_cache_entry(bad)), TimeParseError);
}

TEST_F(StoreTest, FetchCacheEntryReturnsExpiredRows) {
  run(store.upsert_cache_entry(entry("old", "h", "recall:global", 0, -2)));
  auto old = run(store.fetch_cache_entry("old"));
  ASSERT_TRUE(old);
  EXPECT_LT(old->expires_at, format_wire(now_utc()));
}

TEST_F(StoreTest, InvalidateRecallCacheDropsEveryRecallAnswer) {
  const std::vector<std::pair<std::string, bool>> models = {
      {"recall:global", false}, {"recall:00000000-0000-4000-a000-000000000001", false},
      {"RECALL:P1", false},     {"Recall:", false},
      {"llama3.1:8b", true},    {"pre-recall:x", true},
      {"recall", true},         {"recallX", true},
  };
  int n = 0;
  for (const auto& [model, kept] : models)
    run(store.upsert_cache_entry(entry("e" + std::to_string(n++), model, model)));
  run(store.invalidate_recall_cache("p1"));
  n = 0;
  for (const auto& [model, kept] : models) {
    SCOPED_TRACE(model);
    EXPECT_EQ(run(store.fetch_cache_entry("e" + std::to_string(n++))).has_value(), kept);
  }
}

// A memory write queues no delete while the store knows the cache holds no recall answer; no recall
// answer may survive that: not one written by an earlier run, nor one behind the store's back after
// the connection was reopened, nor one whose write was queued before the delete was asked for.
TEST_F(StoreTest, NoRecallAnswerOutlivesAnInvalidation) {
  auto recall_rows = [&] { return count("SELECT COUNT(*) FROM semantic_cache WHERE model LIKE 'recall:%'"); };
  run(store.upsert_cache_entry(entry("before", "h0")));
  {
    SqliteMemoryStore next_run{path};
    EXPECT_EQ(run(next_run.invalidate_recall_cache(std::nullopt)), std::vector<std::string>{"before"});
  }
  EXPECT_EQ(run(store.invalidate_recall_cache(std::nullopt)).size(), 0u);
  EXPECT_EQ(run(store.invalidate_recall_cache(std::nullopt)).size(), 0u);

  run(store.close());
  raw()->run(
      "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, embedding_id, model, "
      "context_depth, hit_count, created_at, expires_at) VALUES ('behind', 'hb', 'q', '[]', 'behind', "
      "'recall:global', 1, 0, '2026-03-01T10:00:00.000000', '2999-01-01T00:00:00.000000')");
  EXPECT_EQ(run(store.invalidate_recall_cache(std::nullopt)), std::vector<std::string>{"behind"});

  // A recall's entry queued just before a memory write's delete.
  for (int i = 0; i < 20; ++i) {
    RecallActivity activity;
    activity.new_entry = entry("late" + std::to_string(i), "hl" + std::to_string(i));
    auto write = store.record_recall_activity(std::move(activity));
    auto drop = store.invalidate_recall_cache(std::nullopt);
    run([&]() -> Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (std::move(write) && std::move(drop));
    }());
    EXPECT_EQ(recall_rows(), 0) << "round " << i;
    // With nothing left to drop, a write between recalls reads the cache no more.
    EXPECT_EQ(run(store.invalidate_recall_cache(std::nullopt)).size(), 0u);
  }
}

AuditRunRecord audit_run(std::string id, std::string run_at, std::optional<std::string> project_id = "p1",
                         std::string scope = "project") {
  AuditRunRecord run;
  run.id = std::move(id);
  run.scope = std::move(scope);
  run.project_id = std::move(project_id);
  run.findings = nlohmann::ordered_json::parse(
      R"([{"category": "conflict", "severity": "high", "memory_ids": ["a", "b"]}, {"category": "conflict"},)"
      R"( {"category": "tag_bloat"}, "not an object", {"category": 7}])");
  run.memories_analyzed = 12;
  run.suppressed_count = 2;
  run.run_at = std::move(run_at);
  return run;
}

TEST_F(StoreTest, SaveAndGetAuditRun) {
  run(store.save_audit_run(audit_run("r1", "2026-03-01T12:00:00+02:00")));
  auto got = run(store.get_audit_run("r1"));
  ASSERT_TRUE(got);
  auto expected = audit_run("r1", "2026-03-01T10:00:00Z");
  EXPECT_EQ(got->to_json(), expected.to_json());
  EXPECT_FALSE(run(store.get_audit_run("nope")));
  try {
    run(store.save_audit_run(audit_run("r1", "2026-03-02")));
    FAIL() << "expected a uniqueness error";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_unique_violation());
  }
  run(store.save_audit_run(audit_run("r2", "2026-03-02", "")));
  EXPECT_FALSE(run(store.get_audit_run("r2"))->project_id);
}

TEST_F(StoreTest, AuditHistoryCountsTheFiveCategoriesNewestFirst) {
  run(store.save_audit_run(audit_run("r1", "2026-03-01")));
  run(store.save_audit_run(audit_run("r2", "2026-03-03", "p2")));
  run(store.save_audit_run(audit_run("r3", "2026-03-02", std::nullopt, "global")));
  auto history = run(store.get_audit_history());
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].to_json().dump(),
            R"({"id":"r2","scope":"project","project_id":"p2","memories_analyzed":12,"run_at":"2026-03-03T00:00:00Z",)"
            R"("finding_counts":{"conflict":2,"redundancy":0,"staleness":0,"gap":0,"improvement":0}})");
  EXPECT_EQ(history[1].id, "r3");
  EXPECT_EQ(history[2].id, "r1");

  struct Case {
    std::optional<std::string> scope;
    std::optional<std::string> project_id;
    int limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"project", std::nullopt, 20, {"r2", "r1"}},   {"project", "p1", 20, {"r1"}},   {"", "", 20, {"r2", "r3", "r1"}},
      {std::nullopt, std::nullopt, 2, {"r2", "r3"}}, {"cross", std::nullopt, 20, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& h : run(store.get_audit_history(c.scope, c.project_id, c.limit))) ids.push_back(h.id);
    EXPECT_EQ(ids, c.expected);
  }
}

TEST_F(StoreTest, IterAuditRunsWithScope) {
  run(store.save_audit_run(audit_run("r1", "2026-03-03")));
  run(store.save_audit_run(audit_run("r2", "2026-03-01", "p2")));
  run(store.save_audit_run(audit_run("r3", "2026-03-02")));
  auto walk = [&](ExportScope scope) {
    auto seq = store.iter_audit_runs(std::move(scope));
    std::vector<std::string> ids;
    while (auto r = run(seq->next())) ids.push_back(r->id);
    return ids;
  };
  EXPECT_EQ(walk({}), (std::vector<std::string>{"r2", "r3", "r1"}));
  EXPECT_EQ(walk({.project_filter = std::vector<std::string>{"p1"}}), (std::vector<std::string>{"r3", "r1"}));
  EXPECT_EQ(walk({.since = "2026-03-02", .until = "2026-03-03T00:00:00Z"}), (std::vector<std::string>{"r3", "r1"}));
  auto seq = store.iter_audit_runs({});
  auto first = run(seq->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->findings.size(), 5u);
}

}  // namespace
}  // namespace mnera::test
