#include "recall_cache/semantic_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "common/ids.h"
#include "pipeline/pipeline_fixture.h"

namespace mnera {
namespace {

using namespace std::chrono_literals;

class SemanticCacheTest : public ::testing::Test {
 protected:
  test::RealStores stores;
  std::shared_ptr<SemanticCacheRuntimeStore> runtime_store =
      std::make_shared<SemanticCacheRuntimeStore>(stores.memory_store, stores.vector_store);
  Instant now = parse_iso("2026-03-01T12:00:00Z");
  std::map<std::string, std::vector<float>> vectors;  // question -> pinned vector
  int embed_calls = 0;
  int next_id = 0;

  CacheService service() {
    EmbedTextFn embed = [this](std::string text) -> Task<std::vector<float>> {
      ++embed_calls;
      auto found = vectors.find(text);
      co_return found != vectors.end() ? found->second : test::pinned_vector(1.0);
    };
    return CacheService(
        runtime_store, embed, stores.settings, [this] { return now; },
        [this] { return "00000000-0000-4000-8000-00000000000" + std::to_string(next_id++); });
  }

  CacheStatsResponse stats() { return test::run_sync(stores.memory_store->get_cache_stats()); }
  SemanticCacheEntry row(const std::string& id) {
    return test::run_sync(stores.memory_store->fetch_cache_entry(id)).value();
  }
};

TEST_F(SemanticCacheTest, StoreThenHitCountsHitsAndKeepsTheEntry) {
  auto cache = service();
  vectors["how do we deploy?"] = test::pinned_vector(1.0);
  vectors["how is deployment done?"] = test::pinned_vector(0.9, 7);
  SemanticCacheEntry written =
      test::run_sync(cache.store_response("how do we deploy?", "[answer]", "recall:p1", 1, 300));
  EXPECT_EQ(written.id, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(written.embedding_id, written.id);
  EXPECT_EQ(written.query_hash, sha256_hex("how do we deploy?"));
  EXPECT_EQ(written.hit_count, 0);
  EXPECT_EQ(written.created_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(written.expires_at, "2026-03-01T12:05:00+00:00");

  CacheLookupResult first = test::run_sync(cache.check("how is deployment done?", "recall:p1"));
  ASSERT_TRUE(first.hit);
  ASSERT_TRUE(first.entry);
  EXPECT_NEAR(*first.similarity, 0.9, 1e-5);
  EXPECT_EQ(first.entry->similarity, *first.similarity);
  EXPECT_EQ(first.entry->id, written.id);
  EXPECT_EQ(first.entry->response_text, "[answer]");
  EXPECT_EQ(first.entry->query_text, "how do we deploy?");
  EXPECT_EQ(first.entry->model, "recall:p1");
  EXPECT_EQ(first.entry->hit_count, 0);
  EXPECT_EQ(first.entry->expires_at, "2026-03-01T12:05:00Z");

  CacheLookupResult second = test::run_sync(cache.check("how do we deploy?", "recall:p1"));
  ASSERT_TRUE(second.hit);
  EXPECT_EQ(second.entry->hit_count, 1);
  EXPECT_EQ(row(written.id).hit_count, 2);
  EXPECT_EQ(stats().hit_count, 2);
  EXPECT_EQ(stats().miss_count, 0);
}

TEST_F(SemanticCacheTest, MissesAreCountedBypassCountsNothing) {
  auto cache = service();
  vectors["far away"] = test::pinned_vector(0.5, 9);
  test::run_sync(cache.store_response("question", "answer", "recall:global", 1, 300));
  int calls_before = embed_calls;

  CacheLookupResult bypassed = test::run_sync(cache.check("question", "recall:global", 1, 0.85, /*bypass=*/true));
  EXPECT_FALSE(bypassed.hit);
  EXPECT_FALSE(bypassed.entry);
  EXPECT_FALSE(bypassed.similarity);
  EXPECT_EQ(embed_calls, calls_before);
  EXPECT_EQ(stats().hit_count + stats().miss_count, 0);

  struct Miss {
    const char* name;
    std::string query;
    std::string model;
    std::int64_t depth;
  };
  const std::vector<Miss> misses = {{"below threshold", "far away", "recall:global", 1},
                                    {"other model key", "question", "recall:p9", 1},
                                    {"other depth", "question", "recall:global", 2}};
  for (const Miss& m : misses) {
    CacheLookupResult result = test::run_sync(cache.check(m.query, m.model, m.depth));
    EXPECT_FALSE(result.hit) << m.name;
    EXPECT_FALSE(result.entry) << m.name;
    EXPECT_FALSE(result.similarity) << m.name;
  }
  EXPECT_EQ(stats().miss_count, 3);
  EXPECT_EQ(stats().hit_count, 0);

  // A given embedding is used instead of embedding the question.
  calls_before = embed_calls;
  EXPECT_TRUE(test::run_sync(cache.check("anything", "recall:global", 1, 0.85, false, test::pinned_vector(1.0))).hit);
  EXPECT_EQ(embed_calls, calls_before);
}

TEST_F(SemanticCacheTest, ExpiryIsExclusiveOfItsInstant) {
  auto cache = service();
  test::run_sync(cache.store_response("question", "answer", "recall:global", 1, 300));
  now += 300s - 1us;
  EXPECT_TRUE(test::run_sync(cache.check("question", "recall:global")).hit);
  now += 1us;
  EXPECT_FALSE(test::run_sync(cache.check("question", "recall:global")).hit);
  now += 1h;
  EXPECT_FALSE(test::run_sync(cache.check("question", "recall:global")).hit);
  EXPECT_EQ(stats().hit_count, 1);
  EXPECT_EQ(stats().miss_count, 2);
}

TEST_F(SemanticCacheTest, ExpiredBestCandidateIsSkippedForTheNextOne) {
  auto cache = service();
  vectors["best"] = test::pinned_vector(1.0);
  vectors["second"] = test::pinned_vector(0.95, 3);
  test::run_sync(cache.store_response("best", "short-lived", "recall:global", 1, 60));
  test::run_sync(cache.store_response("second", "long-lived", "recall:global", 1, 3600));
  now += 120s;
  // The index still counts the best entry as live; its row says it has expired.
  stores.vector_store->cache_search_now = now - 1h;
  CacheLookupResult result = test::run_sync(cache.check("best", "recall:global"));
  ASSERT_TRUE(result.hit);
  EXPECT_EQ(result.entry->response_text, "long-lived");
  EXPECT_NEAR(*result.similarity, 0.95, 1e-5);
}

TEST_F(SemanticCacheTest, DroppedRecallAnswersTakeTheirVectorsAlong) {
  auto cache = service();
  auto vector_count = [&] { return test::run_sync(stores.vector_store->cache_vector_ids()).size(); };
  for (int i = 0; i < 6; ++i) {
    std::string question = "question " + std::to_string(i);
    vectors[question] = test::pinned_vector(0.99 - 0.01 * i, 1 + i);
    test::run_sync(cache.store_response(question, "answer", "recall:global", 1, 300));
    EXPECT_EQ(vector_count(), static_cast<std::size_t>(i + 1));
  }
  // A row of another model key and its vector stay.
  vectors["kept"] = test::pinned_vector(0.5, 20);
  SemanticCacheEntry kept = test::run_sync(cache.store_response("kept", "answer", "gpt-4", 1, 300));
  EXPECT_EQ(vector_count(), 7u);

  test::run_sync(drop_recall_answers(*stores.memory_store, *stores.vector_store, std::nullopt));
  EXPECT_EQ(test::run_sync(stores.vector_store->cache_vector_ids()), std::vector<std::string>{kept.id});
  CacheLookupResult result = test::run_sync(cache.check("probe", "recall:global"));
  EXPECT_FALSE(result.hit);
  EXPECT_EQ(stats().miss_count, 1);

  // Storing again after a drop: one row, one vector.
  test::run_sync(cache.store_response("question 0", "answer", "recall:global", 1, 300));
  EXPECT_EQ(vector_count(), 2u);
}

// An agent's usual pair, a recall caching its answer and then a remember dropping every cached
// answer, again and again: the dropped vectors leave the searches at once (no stale answer, and no
// crowd of dead twins hiding the live entry) and leave vec_cache in batches, so sqlite-vec keeps
// its chunk instead of freeing it at each drop and allocating a new one for the next recall; the
// table never holds more than a batch beyond the live entries.
TEST_F(SemanticCacheTest, DroppedAnswersLeaveSearchesAtOnceAndTheTableInBatches) {
  auto cache = service();
  Db file(stores.settings->sqlite_db_path());
  auto count = [&](const char* table) {
    auto st = file.prepare(std::string("SELECT count(*) FROM ") + table);
    st.step();
    auto n = st.int64(0);
    st.reset();
    return static_cast<std::size_t>(n);
  };
  const int rounds = static_cast<int>(RETIRED_CACHE_BATCH) + 20;
  std::size_t most_rows = 0;
  int chunk_kept = 0;
  for (int i = 0; i < rounds; ++i) {
    // The same few questions again and again, each time under a new entry.
    std::string question = "question " + std::to_string(i % 3);
    vectors[question] = test::pinned_vector(0.9, 1 + i % 3);
    std::string answer = "answer " + std::to_string(i);
    test::run_sync(cache.store_response(question, answer, "recall:global", 1, 300));
    CacheLookupResult hit = test::run_sync(cache.check(question, "recall:global"));
    ASSERT_TRUE(hit.hit) << "round " << i;
    EXPECT_EQ(hit.entry->response_text, answer) << "round " << i;

    test::run_sync(drop_recall_answers(*stores.memory_store, *stores.vector_store, std::nullopt));
    ASSERT_FALSE(test::run_sync(cache.check(question, "recall:global")).hit) << "round " << i;
    most_rows = std::max(most_rows, count("vec_cache_rowids"));
    if (count("vec_cache_chunks") > 0) ++chunk_kept;
  }
  EXPECT_EQ(test::run_sync(stores.vector_store->cache_vector_ids()), std::vector<std::string>{});
  EXPECT_LE(most_rows, RETIRED_CACHE_BATCH);
  EXPECT_LT(count("vec_cache_rowids"), 100u);  // a batch went
  // The chunk outlives the drops (all but the round whose batch empties it).
  EXPECT_GE(chunk_kept, rounds - 2);
}

TEST_F(SemanticCacheTest, RecallWritesFileEachVectorUnderTheRowThatHoldsItsQuestion) {
  auto cache = service();
  auto write = [&](RecallActivity activity, std::vector<float> vector) {
    asio::io_context io;
    start_recall_writes(io.get_executor(), stores.memory_store, stores.vector_store, std::move(activity),
                        std::move(vector));
    io.run();
  };
  auto vector_ids = [&] {
    auto ids = test::run_sync(stores.vector_store->cache_vector_ids());
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  SemanticCacheEntry first = test::run_sync(cache.store_response("same question", "for A", "recall:A", 1, 300));

  // A recall caching a new question: row and vector under the new id, the miss counted.
  RecallActivity fresh;
  fresh.cache_hit = false;
  fresh.looked_up_at = format_offset(now);
  fresh.new_entry = cache.new_entry("other question", "[]", "recall:A", 1, 300);
  const std::string fresh_id = fresh.new_entry->id;
  vectors["other question"] = test::pinned_vector(0.2, 30);
  write(fresh, vectors["other question"]);
  EXPECT_EQ(vector_ids(), (std::vector<std::string>{first.id, fresh_id}));
  EXPECT_EQ(stats().miss_count, 1);

  // A recall caching a question that already has a row: the vector moves under that row's id.
  RecallActivity again;
  again.new_entry = cache.new_entry("same question", "for B", "recall:B", 1, 300);
  EXPECT_NE(again.new_entry->id, first.id);
  write(again, test::pinned_vector(1.0));
  EXPECT_EQ(vector_ids(), (std::vector<std::string>{first.id, fresh_id}));
  CacheLookupResult b = test::run_sync(cache.check("same question", "recall:B"));
  ASSERT_TRUE(b.hit);
  EXPECT_EQ(b.entry->id, first.id);
  EXPECT_EQ(b.entry->response_text, "for B");

  // Once both answers have expired, the next recall's writes drop their rows and vectors.
  RecallActivity later;
  later.drop_expired_at = format_offset(now + 1h);
  write(later, {});
  EXPECT_EQ(vector_ids(), std::vector<std::string>{});
  EXPECT_FALSE(test::run_sync(stores.memory_store->fetch_cache_entry(first.id)));
}

// A recall whose answer row cannot be written leaves no question vector behind, whether the
// vector goes in the same queue as the row (the index on the store's own connection) or before it
// (any other index).
TEST_F(SemanticCacheTest, AnAnswerWhoseRowFailsTakesItsVectorAlong) {
  auto cache = service();
  auto joint =
      std::make_shared<SqliteVectorStore>(stores.settings, test::bin_path("vec0.so"), stores.memory_store->worker());
  struct Case {
    const char* name;
    std::shared_ptr<VectorStore> vectors;
  };
  const Case cases[] = {{"one queue", joint}, {"vector first", stores.vector_store}};
  // The index has set up its connection (as it has by the time a recall writes anything).
  test::run_sync(joint->upsert_cache_embedding("warm-up", test::pinned_vector(0.5, 41), {}));
  test::run_sync(joint->delete_cache_embeddings({"warm-up"}));
  stores.memory_store->worker()->run_sync([](Db& db) {
    db.exec("CREATE TRIGGER refuse_answers BEFORE INSERT ON semantic_cache BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecallActivity activity;
    activity.new_entry = cache.new_entry("question " + std::to_string(round++), "[]", "recall:A", 1, 300);
    asio::io_context io;
    start_recall_writes(io.get_executor(), stores.memory_store, c.vectors, std::move(activity),
                        test::pinned_vector(0.7, 40));
    io.run();
    EXPECT_EQ(test::run_sync(c.vectors->cache_vector_ids()), std::vector<std::string>{});
  }
}

TEST_F(SemanticCacheTest, CandidatesWhoseRowsAreGoneAreMisses) {
  // Rows deleted while their vectors stayed (a stop between the two deletes, or a server-mode
  // index that answers points without rows): the five best candidates are all skipped.
  auto cache = service();
  for (int i = 0; i < 6; ++i) {
    std::string question = "question " + std::to_string(i);
    vectors[question] = test::pinned_vector(0.99 - 0.01 * i, 1 + i);
    test::run_sync(cache.store_response(question, "answer", "recall:global", 1, 300));
  }
  EXPECT_EQ(test::run_sync(stores.memory_store->invalidate_recall_cache(std::nullopt)).size(), 6u);
  EXPECT_EQ(test::run_sync(stores.vector_store->cache_vector_ids()).size(), 6u);
  CacheLookupResult result = test::run_sync(cache.check("probe", "recall:global"));
  EXPECT_FALSE(result.hit);
  EXPECT_EQ(stats().miss_count, 1);
}

TEST_F(SemanticCacheTest, OneRowPerQuestionAcrossModelKeys) {
  auto cache = service();
  SemanticCacheEntry first = test::run_sync(cache.store_response("same question", "for A", "recall:A", 1, 300));
  test::run_sync(cache.check("same question", "recall:A"));  // one hit on the row
  now += 10s;
  SemanticCacheEntry second = test::run_sync(cache.store_response("same question", "for B", "recall:B", 1, 600));
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.embedding_id, first.id);

  SemanticCacheEntry kept = row(first.id);
  EXPECT_EQ(kept.model, "recall:B");
  EXPECT_EQ(kept.response_text, "for B");
  EXPECT_EQ(kept.hit_count, 1);
  EXPECT_EQ(kept.created_at, "2026-03-01T12:00:00Z");
  EXPECT_EQ(kept.expires_at, "2026-03-01T12:10:10Z");

  EXPECT_FALSE(test::run_sync(cache.check("same question", "recall:A")).hit);
  CacheLookupResult b = test::run_sync(cache.check("same question", "recall:B"));
  ASSERT_TRUE(b.hit);
  EXPECT_EQ(b.entry->response_text, "for B");
}

TEST_F(SemanticCacheTest, QuestionTextIsStoredRedactedUnderTheHashAsAsked) {
  auto cache = service();
  const std::string question = "why does login fail with password=hunter2 today";
  SemanticCacheEntry written = test::run_sync(cache.store_response(question, "answer", "recall:global", 1, 300));
  EXPECT_EQ(written.query_hash, sha256_hex(question));
  EXPECT_EQ(written.query_text, "why does login fail with password=[REDACTED] today");
  SemanticCacheEntry stored = row(written.id);
  EXPECT_EQ(stored.query_text, "why does login fail with password=[REDACTED] today");
  EXPECT_EQ(stored.query_hash, sha256_hex(question));

  // Asking the same question again keeps one row.
  EXPECT_EQ(test::run_sync(cache.store_response(question, "again", "recall:global", 1, 300)).id, written.id);
}

TEST_F(SemanticCacheTest, EmbeddingFailurePropagates) {
  EmbedTextFn failing = [](std::string) -> Task<std::vector<float>> {
    throw std::runtime_error("model down");
    co_return std::vector<float>{};
  };
  CacheService cache(runtime_store, failing);
  EXPECT_THROW(test::run_sync(cache.check("q", "recall:global")), std::runtime_error);
  EXPECT_THROW(test::run_sync(cache.store_response("q", "a", "recall:global")), std::runtime_error);
  EXPECT_EQ(stats().miss_count, 0);
}

TEST(CachedQueryResult, JsonMembersInOrder) {
  CachedQueryResult r;
  r.id = "id";
  r.similarity = 0.5;
  nlohmann::ordered_json j = r.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "query_hash", "query_text", "response_text", "model", "context_depth",
                                            "hit_count", "created_at", "expires_at", "similarity", "embedding_id"}));
  EXPECT_TRUE(j["embedding_id"].is_null());
}

}  // namespace
}  // namespace mnera
