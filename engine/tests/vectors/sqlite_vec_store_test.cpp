#include <gtest/gtest.h>

#include <filesystem>

#include "common/time_iso.h"
#include "store/sqlite/sqlite_store.h"
#include "support/forwarding_vector_store.h"
#include "vectors/memory_with_vector.h"
#include "vectors/vector_fixture.h"

namespace mnera {
namespace {

using test::ids_of;
using test::MemoryRow;
using test::query_vector;
using test::run_sync;
using test::vector_at_cosine;

using SqliteVecStore = test::VectorStoreTest;

std::string rank_id(int i) { return "m" + std::to_string(1000 + i); }

// 300 memories at falling cosines; only two of them come from the writer "wanted". (A filter on a
// project instead takes its pool from that project's vectors alone.)
TEST_F(SqliteVecStore, CandidatePoolGrowsWithTheLimitUpToItsCap) {
  create_relational_tables();
  auto store = open_store();
  const int rank33 = 32, rank257 = 256;
  for (int i = 0; i < 300; ++i) {
    MemoryRow m{.id = rank_id(i)};
    if (i == rank33 || i == rank257) m.source_agent = "wanted";
    add_memory(*store, m, 1.0 - i / 400.0);
  }
  VectorFilter wanted = std::vector{VectorCondition::equals("source_agent", "wanted")};
  struct Case {
    int limit;
    std::vector<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{1, {}},                     // pool 32
                                         {5, {rank_id(rank33)}},      // pool 50
                                         {30, {rank_id(rank33)}}}) {  // pool 256, not 300
    auto hits = run_sync(store->search_memory_embeddings(query_vector(), c.limit, wanted));
    EXPECT_EQ(ids_of(hits), c.expected) << "limit " << c.limit;
  }
  auto hits = run_sync(store->search_memory_embeddings(query_vector(), 3, std::nullopt));
  ASSERT_EQ(ids_of(hits), (std::vector{rank_id(0), rank_id(1), rank_id(2)}));
  EXPECT_NEAR(hits[0].similarity, 1.0, 1e-6);
  EXPECT_NEAR(hits[2].similarity, 1.0 - 2 / 400.0, 1e-6);
}

TEST_F(SqliteVecStore, FiltersAreCheckedAgainstTheMemoryRows) {
  create_relational_tables();
  auto store = open_store();
  add_memory(*store, {.id = "only-b", .tags = R"(["b"])", .created_at = "2026-03-01T10:00:00.000000"}, 0.99);
  add_memory(*store,
             {.id = "tag-c",
              .memory_type = "decision",
              .importance = 0.9,
              .tags = R"(["c"])",
              .created_at = "2026-03-01T09:59:59.999999"},
             0.98);
  add_memory(*store,
             {.id = "archived",
              .source_agent = "other",
              .tags = R"(["a","c"])",
              .created_at = "2026-03-02T00:00:00.000000",
              .is_archived = true},
             0.97);
  add_memory(*store, {.id = "untagged", .importance = 0.2, .created_at = "2026-02-28T00:00:00.000000"}, 0.96);
  // A vector whose memory row is gone.
  run_sync(store->upsert_memory_embedding("deleted", vector_at_cosine(1.0), {}));

  using V = VectorCondition;
  struct Case {
    const char* name;
    VectorFilter filter;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"no filter lets archived through", std::nullopt, {"only-b", "tag-c", "archived", "untagged"}},
      {"archived excluded", std::vector{V::equals("is_archived", false)}, {"only-b", "tag-c", "untagged"}},
      {"archived only", std::vector{V::equals("is_archived", true)}, {"archived"}},
      {"tags are any-of", std::vector{V::any_of("tags", {"a", "b"})}, {"only-b", "archived"}},
      {"later tag condition replaces earlier",
       std::vector{V::any_of("tags", {"b"}), V::any_of("tags", {"c"})},
       {"tag-c", "archived"}},
      {"created_at bound with offset is compared in UTC",
       std::vector{V::range("created_at", "2026-03-01T12:00:00+02:00", nullptr)},
       {"only-b", "archived"}},
      {"created_at upper bound inclusive",
       std::vector{V::range("created_at", nullptr, "2026-03-01T10:00:00Z")},
       {"only-b", "tag-c", "untagged"}},
      {"created_at both bounds",
       std::vector{V::range("created_at", "2026-03-01", "2026-03-01T23:59:59")},
       {"only-b", "tag-c"}},
      {"importance at least", std::vector{V::range("importance", 0.5, nullptr)}, {"only-b", "tag-c", "archived"}},
      {"all conditions hold together",
       std::vector{V::equals("memory_type", "fact"), V::equals("source_agent", "agent"),
                   V::range("importance", 0.3, 0.6)},
       {"only-b"}},
      {"unknown keys are ignored",
       std::vector{V::equals("supersedes", "x"), V::equals("content", "y")},
       {"only-b", "tag-c", "archived", "untagged"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(run_sync(store->search_memory_embeddings(query_vector(), 10, c.filter))), c.expected) << c.name;
  }
  VectorFilter bad = std::vector{V::range("created_at", "yesterday", nullptr)};
  EXPECT_THROW(run_sync(store->search_memory_embeddings(query_vector(), 10, bad)), std::invalid_argument);
}

TEST_F(SqliteVecStore, EmptyIndexAnswersWithoutTheRelationalTables) {
  auto store = open_store();  // no memories or semantic_cache tables at all
  EXPECT_TRUE(run_sync(store->search_memory_embeddings(query_vector(), 5, std::nullopt)).empty());
  EXPECT_TRUE(run_sync(store->search_cache(query_vector(), 0.0, "m", 1, now_utc())).empty());
  EXPECT_TRUE(run_sync(store->find_similar("nothing", 5, 0.0)).empty());
  EXPECT_EQ(run_sync(store->get_memory_embedding("nothing")), std::nullopt);
  EXPECT_EQ(run_sync(store->count_vectors()), 0);
}

TEST_F(SqliteVecStore, UpsertReplacesTheVectorAndAFailedUpsertKeepsTheOldOne) {
  auto store = open_store();
  std::vector<float> first = vector_at_cosine(0.3);
  std::vector<float> second = vector_at_cosine(0.8);
  second[5] = -1.25e-7f;  // exact float round trip, sign and small magnitudes included
  run_sync(store->upsert_memory_embedding("m1", first, {}));
  run_sync(store->upsert_memory_embedding("m1", second, {}));
  EXPECT_EQ(run_sync(store->count_vectors()), 1);
  EXPECT_EQ(run_sync(store->get_memory_embedding("m1")), second);

  EXPECT_ANY_THROW(run_sync(store->upsert_memory_embedding("m1", std::vector<float>(10, 1.0f), {})));
  EXPECT_EQ(run_sync(store->get_memory_embedding("m1")), second);
  EXPECT_EQ(run_sync(store->count_vectors()), 1);

  run_sync(store->delete_memory_embeddings({}));
  run_sync(store->delete_memory_embeddings({"m1", "unknown"}));
  EXPECT_EQ(run_sync(store->count_vectors()), 0);
}

TEST_F(SqliteVecStore, ModelGuardIsDecidedPerConnectionAgainstTheRecordedModel) {
  {
    auto first = open_store("model-x");
    run_sync(first->upsert_memory_embedding("m1", vector_at_cosine(0.9), {}));
    run_sync(first->upsert_memory_embedding("m2", vector_at_cosine(0.8), {}));
    run_sync(first->close());
    // A closed store reconnects on its next use.
    EXPECT_EQ(run_sync(first->count_vectors()), 2);
  }
  auto store = open_store("model-y");
  const std::string expected =
      "Agent Mnera's memories were embedded with 'model-x', but the embedding model is now 'model-y'. "
      "Set the embedding model back to 'model-x' (both installs sharing this data must use the same one).";
  auto expect_mismatch = [&](Task<void> op) {
    try {
      run_sync(std::move(op));
      ADD_FAILURE() << "expected EmbedModelMismatch";
    } catch (const EmbedModelMismatch& e) {
      EXPECT_EQ(e.what(), expected);
      EXPECT_EQ(e.status(), 409);
      EXPECT_EQ(e.detail(), expected);
    }
  };
  expect_mismatch(store->upsert_memory_embedding("m3", vector_at_cosine(0.5), {}));
  expect_mismatch(store->upsert_cache_embedding("c1", vector_at_cosine(0.5), {}));
  expect_mismatch([&]() -> Task<void> { co_await store->search_memory_embeddings(query_vector(), 5, std::nullopt); }());
  expect_mismatch([&]() -> Task<void> { co_await store->search_cache(query_vector(), 0.5, "m", 1, now_utc()); }());

  EXPECT_EQ(run_sync(store->recorded_embed_model()), "model-x");
  EXPECT_EQ(run_sync(store->count_vectors()), 2);
  EXPECT_TRUE(run_sync(store->get_memory_embedding("m1")).has_value());
  EXPECT_EQ(ids_of(run_sync(store->find_similar("m1", 5, 0.0))), std::vector<std::string>{"m2"});
  run_sync(store->delete_memory_embeddings({"m2"}));
  EXPECT_EQ(run_sync(store->count_vectors()), 1);

  // The first model stays recorded: going back to it lifts the guard.
  run_sync(store->close());
  auto again = open_store("model-x");
  run_sync(again->upsert_memory_embedding("m3", vector_at_cosine(0.5), {}));
  EXPECT_EQ(run_sync(again->recorded_embed_model()), "model-x");
}

TEST_F(SqliteVecStore, FindSimilarSkipsItselfAndIgnoresTheMemoryRows) {
  create_relational_tables();
  auto store = open_store();
  run_sync(store->upsert_memory_embedding("self", vector_at_cosine(1.0), {}));
  run_sync(store->upsert_memory_embedding("near", vector_at_cosine(0.95), {}));  // no memory row
  run_sync(store->upsert_memory_embedding("mid", vector_at_cosine(0.7), {}));
  run_sync(store->upsert_memory_embedding("far", vector_at_cosine(0.1), {}));

  auto hits = run_sync(store->find_similar("self", 5, 0.5));
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"near", "mid"}));
  EXPECT_NEAR(hits[0].similarity, 0.95, 1e-6);
  EXPECT_EQ(ids_of(run_sync(store->find_similar("self", 1, 0.0))), std::vector<std::string>{"near"});
  EXPECT_TRUE(run_sync(store->find_similar("no-vector", 5, 0.0)).empty());
  // k beyond what sqlite-vec accepts is clamped, not an error.
  EXPECT_EQ(run_sync(store->find_similar("self", 10000, -1.0)).size(), 3u);
}

TEST_F(SqliteVecStore, CacheSearchKeepsOnlyLiveEntriesOfTheSameModelAndDepth) {
  create_relational_tables();
  auto store = open_store();
  const Instant now = parse_iso("2026-03-01T10:00:00Z");
  struct Entry {
    test::CacheRow row;
    double cosine;
  };
  std::vector<Entry> entries = {
      {{.id = "expired", .expires_at = "2026-03-01T09:59:59.999999"}, 1.0},
      {{.id = "expires-now", .expires_at = "2026-03-01T10:00:00.000000"}, 1.0},
      {{.id = "other-model", .model = "recall:p2"}, 1.0},
      {{.id = "other-depth", .context_depth = 2}, 1.0},
      {{.id = "live-best"}, 0.95},
      {{.id = "live-next"}, 0.9},
      {{.id = "live-below"}, 0.5},
  };
  for (const auto& e : entries) {
    insert_cache_row(e.row);
    run_sync(store->upsert_cache_embedding(e.row.id, vector_at_cosine(e.cosine), {}));
  }
  run_sync(store->upsert_cache_embedding("row-deleted", vector_at_cosine(1.0), {}));

  auto hits = run_sync(store->search_cache(query_vector(), 0.85, "recall:p1", 1, now));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "live-best");
  EXPECT_NEAR(hits[0].similarity, 0.95, 1e-6);
  EXPECT_TRUE(hits[0].payload.empty());
  EXPECT_EQ(hits[1].id, "live-next");
  EXPECT_EQ(run_sync(store->search_cache(query_vector(), 0.85, "recall:p1", 1, now, 1)).size(), 1u);
  // A limit whose candidate count passes sqlite-vec's k bound still answers.
  EXPECT_EQ(run_sync(store->search_cache(query_vector(), 0.0, "recall:p1", 1, now, 1000)).size(), 3u);
}

TEST_F(SqliteVecStore, ZeroVectorsNeverCountAsMatches) {
  create_relational_tables();
  auto store = open_store();
  insert_memory({.id = "zero"});
  run_sync(store->upsert_memory_embedding("zero", std::vector<float>(EMBED_DIMS, 0.0f), {}));
  add_memory(*store, {.id = "close"}, 0.9);
  add_memory(*store, {.id = "opposite"}, -1.0);

  auto hits = run_sync(store->search_memory_embeddings(query_vector(), 5, std::nullopt));
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"close", "zero", "opposite"}));
  EXPECT_NEAR(hits[0].similarity, 0.9, 1e-6);
  EXPECT_EQ(hits[1].similarity, 0.0);
  EXPECT_NEAR(hits[2].similarity, -1.0, 1e-6);

  auto from_zero = run_sync(store->search_memory_embeddings(std::vector<float>(EMBED_DIMS, 0.0f), 5, std::nullopt));
  ASSERT_EQ(from_zero.size(), 3u);
  for (const auto& h : from_zero) EXPECT_EQ(h.similarity, 0.0) << h.id;
  EXPECT_TRUE(run_sync(store->find_similar("zero", 5, 0.5)).empty());

  test::CacheRow row{.id = "zero-entry", .expires_at = "2999-01-01T00:00:00.000000"};
  insert_cache_row(row);
  run_sync(store->upsert_cache_embedding(row.id, std::vector<float>(EMBED_DIMS, 0.0f), {}));
  EXPECT_TRUE(run_sync(store->search_cache(query_vector(), 0.85, row.model, 1, now_utc())).empty());
}

TEST_F(SqliteVecStore, MissingExtensionFailsEveryOperationWithTheInstallMessage) {
  SqliteVectorStore store(settings_for("model-x"), dir_.file("no-such/vec0.so"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      run_sync(store.connect());
      FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("sqlite-vec is not installed; embedded vector store unavailable.", 0), 0u)
          << e.what();
    }
  }
  EXPECT_THROW(run_sync(store.count_vectors()), std::runtime_error);
}

TEST_F(SqliteVecStore, SharesTheMemoryStoresConnectionAcrossCloseAndReopen) {
  auto settings = settings_for("model-x");
  auto memories = std::make_shared<SqliteMemoryStore>(settings);
  run_sync(memories->connect());  // creates the memory tables
  auto store = std::make_unique<SqliteVectorStore>(settings, test::bin_path("vec0.so"), memories->worker());
  add_memory(*store, {.id = "before"}, 0.9);
  EXPECT_EQ(ids_of(run_sync(store->search_memory_embeddings(query_vector(), 5, {}))),
            std::vector<std::string>{"before"});

  // The memory store's close drops the shared connection: the next vector job sets sqlite-vec up
  // again on the new one and reloads what the file holds.
  run_sync(memories->close());
  add_memory(*store, {.id = "after"}, 0.8);
  EXPECT_EQ(ids_of(run_sync(store->search_memory_embeddings(query_vector(), 5, {}))),
            (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(run_sync(store->count_vectors()), 2);

  // Without sqlite-vec the vector store fails alone; the memory store on the same worker goes on.
  SqliteVectorStore broken(settings, dir_.file("no-such/vec0.so"), memories->worker());
  EXPECT_THROW(run_sync(broken.connect()), std::runtime_error);
  EXPECT_EQ(run_sync(memories->count_project_memories("p1")), 2);
  store.reset();
  EXPECT_EQ(run_sync(memories->count_project_memories("p1")), 2);
}

// With both embedded stores on one connection, a memory's row and vector are written in one
// transaction: both or neither.
TEST_F(SqliteVecStore, RowAndVectorOnOneConnectionAreWrittenTogetherOrNotAtAll) {
  auto settings = settings_for("model-x");
  auto memories = std::make_shared<SqliteMemoryStore>(settings);
  SqliteVectorStore store(settings, test::bin_path("vec0.so"), memories->worker());
  auto record = [](const std::string& id, const std::string& hash) {
    StoredMemoryRecord r;
    r.id = id;
    r.content = "content " + id;
    r.content_hash = hash;
    r.memory_type = "fact";
    r.source_agent = "agent";
    r.project_id = "p1";
    r.created_at = r.updated_at = "2026-03-01T10:00:00+00:00";
    return r;
  };
  auto stored = [&](const std::string& id) { return run_sync(memories->find_memory_by_id(id)); };

  StoredMemoryRecord a = record("a", "hash-a");
  run_sync(insert_memory_with_vector(*memories, store, a, vector_at_cosine(0.9), VectorRefused::fail));
  EXPECT_EQ(a.embedding_id, std::optional<std::string>("a"));
  ASSERT_TRUE(stored("a"));
  EXPECT_EQ(stored("a")->embedding_id, std::optional<std::string>("a"));
  auto hits = run_sync(store.search_memory_embeddings(query_vector(), 5, {}));
  ASSERT_EQ(ids_of(hits), std::vector<std::string>{"a"});
  EXPECT_NEAR(hits[0].similarity, 0.9, 1e-6);

  // The row fails (its content hash is taken): the vector of the same transaction is undone, in the
  // file and in RAM.
  StoredMemoryRecord b = record("b", "hash-a");
  EXPECT_THROW(run_sync(insert_memory_with_vector(*memories, store, b, vector_at_cosine(0.8), VectorRefused::fail)),
               DbError);
  EXPECT_FALSE(stored("b"));
  EXPECT_EQ(ids_of(run_sync(store.search_memory_embeddings(query_vector(), 5, {}))), std::vector<std::string>{"a"});
  EXPECT_EQ(run_sync(store.count_vectors()), 1);

  // The index refuses the vector (another model): with `fail` nothing is stored and the index's own
  // error comes back; with `store_without` the row is stored without a vector.
  SqliteVectorStore other_model(settings_for("model-y"), test::bin_path("vec0.so"), memories->worker());
  StoredMemoryRecord c = record("c", "hash-c");
  EXPECT_THROW(
      run_sync(insert_memory_with_vector(*memories, other_model, c, vector_at_cosine(0.7), VectorRefused::fail)),
      EmbedModelMismatch);
  EXPECT_FALSE(stored("c"));
  run_sync(insert_memory_with_vector(*memories, other_model, c, vector_at_cosine(0.7), VectorRefused::store_without));
  ASSERT_TRUE(stored("c"));
  EXPECT_EQ(stored("c")->embedding_id, std::nullopt);
  EXPECT_EQ(run_sync(store.count_vectors()), 1);
}

// The one-transaction write is offered only for the embedded index on the memory store's own
// worker, and never through a decorator, which it would pass by.
// A search that needs the rows of its hits (recall, the write path's neighbour check) asks the
// worker once when the index shares the memory store's connection: the candidates' check and the
// rows in one job. Any other pair searches and then reads the rows; both answer the same. A cache
// search whose nearest question is below the threshold asks the worker nothing.
TEST_F(SqliteVecStore, ASearchWithItsRowsIsOneTripToTheSharedWorker) {
  auto settings = settings_for("model-x");
  SqliteMemoryStore memories(settings);
  auto shared = std::make_shared<SqliteVectorStore>(settings, test::bin_path("vec0.so"), memories.worker());
  test::ForwardingVectorStore decorated(shared);
  const std::vector<std::pair<std::string, double>> seeded = {
      {"near", 0.99}, {"archived", 0.98}, {"middle", 0.9}, {"far", 0.5}};
  for (const auto& [id, cosine] : seeded) {
    StoredMemoryRecord r;
    r.id = id;
    r.content = "content of " + id;
    r.content_hash = std::string(64, id[0]);
    r.memory_type = "fact";
    r.source_agent = "tester";
    r.project_id = "default";
    r.embedding_id = id;
    r.created_at = r.updated_at = "2026-03-01T10:00:00Z";
    r.is_archived = id == "archived";
    run_sync(insert_memory_with_vector(memories, *shared, r, vector_at_cosine(cosine)));
  }
  const VectorFilter live = std::vector{VectorCondition::equals("is_archived", false)};
  // Loads the vectors into RAM first, so that only the searches' own jobs are counted below.
  run_sync(shared->search_memory_embeddings(query_vector(), 1, live));

  struct Case {
    const char* name;
    VectorStore* vectors;
    std::optional<double> min_similarity;
    std::vector<std::string> expected;
    std::uint64_t jobs;
  };
  for (const auto& c : std::vector<Case>{{"shared worker", shared.get(), std::nullopt, {"near", "middle", "far"}, 1},
                                         {"shared worker, close ones", shared.get(), 0.8, {"near", "middle"}, 1},
                                         {"shared worker, none close", shared.get(), 0.999, {}, 0},
                                         {"decorated", &decorated, std::nullopt, {"near", "middle", "far"}, 2}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = memories.worker()->jobs_run();
    auto found = run_sync(search_memories_with_rows(memories, *c.vectors, query_vector(), 3, live, c.min_similarity));
    EXPECT_EQ(memories.worker()->jobs_run() - before, c.jobs);
    EXPECT_EQ(ids_of(found.hits), c.expected);
    std::vector<std::string> row_ids;
    for (const auto& row : found.rows) row_ids.push_back(row.id);
    EXPECT_EQ(row_ids, c.expected);
    if (!found.rows.empty()) {
      EXPECT_EQ(found.rows.front().content, "content of near");
    }
  }

  run_sync(shared->upsert_cache_embedding("question", vector_at_cosine(0.5), nlohmann::ordered_json::object()));
  const std::uint64_t before = memories.worker()->jobs_run();
  auto cached = run_sync(shared->search_cache(query_vector(), 0.95, "recall:global", 0, now_utc()));
  EXPECT_TRUE(cached.empty());
  EXPECT_EQ(memories.worker()->jobs_run() - before, 0u);
}

TEST_F(SqliteVecStore, RowAndVectorAreJointOnlyForTheIndexOnTheMemoryStoresWorker) {
  auto settings = settings_for("model-x");
  SqliteMemoryStore memories(settings);
  auto shared = std::make_shared<SqliteVectorStore>(settings, test::bin_path("vec0.so"), memories.worker());
  SqliteVectorStore own_worker(settings, test::bin_path("vec0.so"));
  test::ForwardingVectorStore decorated(shared);
  struct Case {
    const char* name;
    VectorStore* vectors;
    bool joint;
  };
  for (const auto& c : std::vector<Case>{{"same worker", shared.get(), true},
                                         {"own worker", &own_worker, false},
                                         {"decorated", &decorated, false},
                                         {"no index", nullptr, false}}) {
    EXPECT_EQ(static_cast<bool>(JointRowVectorWrite(memories, c.vectors)), c.joint) << c.name;
  }
  EXPECT_EQ(memories.row_jobs(), static_cast<const MemoryRowJobs*>(&memories));
}

}  // namespace
}  // namespace mnera
