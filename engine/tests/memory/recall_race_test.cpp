// A recall racing a memory write, in both backends: the answer it computed before the write was
// visible must not be cached once the write has dropped the recall answers, or later recalls of
// the same question would miss a memory whose write was acknowledged before they began. The write
// is made to land exactly between the recall's search and the storing of its answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "memory/memory_writer.h"
#include "memory/memory_writer_fixture.h"
#include "memory/recall_service.h"
#include "memory_cache/memory_cache.h"
#include "pipeline/conflict.h"
#include "pipeline/query.h"
#include "recall_cache/semantic_cache.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"
#include "support/forwarding_vector_store.h"
#include "support/log_capture.h"
#include "support/pg_test_database.h"
#include "support/qdrant_standin.h"
#include "support/test_support.h"
#include "vectors/qdrant_store.h"
#include "vectors/sqlite_vec_store.h"

namespace mnera::test {
namespace {

enum class Mode { embedded, server };

// Runs an armed step once: after the next memory search has found its hits and before it
// answers, or before the next cache vector is written.
class PausingVectorStore : public ForwardingVectorStore {
 public:
  using ForwardingVectorStore::ForwardingVectorStore;
  std::function<Task<void>()> after_next_search;
  std::function<Task<void>()> before_next_cache_upsert;

  Task<std::vector<VectorHit>> search_memory_embeddings(std::vector<float> v, int limit, VectorFilter filter,
                                                        std::optional<double> min_similarity) override {
    auto hits = co_await inner().search_memory_embeddings(std::move(v), limit, std::move(filter), min_similarity);
    if (auto step = std::exchange(after_next_search, nullptr)) co_await step();
    co_return hits;
  }
  Task<void> upsert_cache_embedding(std::string id, std::vector<float> v, nlohmann::ordered_json payload) override {
    if (auto step = std::exchange(before_next_cache_upsert, nullptr)) co_await step();
    co_await inner().upsert_cache_embedding(std::move(id), std::move(v), std::move(payload));
  }
};

// One engine's stores: the embedded ones on a file, or Postgres and Qdrant (the stand-in).
struct Engine {
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<VectorStore> vectors;
};

const std::string QUESTION = "how do we deploy";
const std::string FIRST = "Deploys go through the staging cluster";
const std::string SECOND = "Deploys now need a change ticket first";

class RecallRaceTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->data_dir = dir_.path().string();
    if (GetParam() == Mode::embedded) {
      auto store = std::make_shared<SqliteMemoryStore>(settings);
      auto vectors = std::make_shared<SqliteVectorStore>(settings, bin_path("vec0.so"), store->worker());
      reader_ = writer_ = Engine{store, vectors};
    } else {
      MNERA_REQUIRE_TEST_DATABASE(url);
      database_ = std::make_unique<PgTestDatabase>(url);
      qdrant_ = std::make_unique<QdrantStandin>();
      settings->database_url = database_->url();
      settings->qdrant_url = qdrant_->base_url();
      // Two engines on one database and one Qdrant: the write goes through the other one.
      reader_ = Engine{std::make_shared<PostgresMemoryStore>(settings), std::make_shared<QdrantMemoryStore>(settings)};
      writer_ = Engine{std::make_shared<PostgresMemoryStore>(settings), std::make_shared<QdrantMemoryStore>(settings)};
    }
    settings_ = settings;
    pausing_ = std::make_shared<PausingVectorStore>(reader_.vectors);
    recall_ = recall_service(reader_.vectors);
    auto distinct = [](std::string, std::string, std::optional<std::string>,
                       std::optional<std::string>) -> Task<std::string> {
      co_return std::string(R"({"outcome": "distinct", "reason": "unrelated"})");
    };
    writer_consumer_ = std::make_unique<MemoryIngestConsumer>(MemoryIngestConsumer::Collaborators{
        .memory_store = writer_.store,
        .vector_store = writer_.vectors,
        .memory_cache = std::make_shared<InProcessMemoryCache>(),
        .embed_text = embed(),
        .settings = settings_,
        .conflict_resolver = std::make_shared<ConflictResolver>(distinct, settings_),
    });
  }

  void TearDown() override {
    for (Engine* engine : {&reader_, &writer_}) {
      if (!engine->store || (engine == &writer_ && writer_.store == reader_.store)) continue;
      run_sync(engine->store->close());
      run_sync(engine->vectors->close());
    }
  }

  // Recall whose searches go through the pausing store, and its cache writes through `vectors`.
  std::unique_ptr<RecallService> recall_service(std::shared_ptr<VectorStore> vectors) {
    auto query = std::make_shared<const MemoryQueryService>(reader_.store, pausing_, embed());
    auto cache = std::make_shared<CacheService>(
        std::make_shared<SemanticCacheRuntimeStore>(reader_.store, reader_.vectors), embed(), settings_);
    return std::make_unique<RecallService>(RecallService::Collaborators{
        .memory_store = reader_.store,
        .vector_store = std::move(vectors),
        .query_service = query,
        .cache_service = cache,
    });
  }

  // From now on the store refuses to delete cached recall answers (a trigger), until
  // allow_dropping_cached_answers().
  void refuse_dropping_cached_answers() {
    if (GetParam() == Mode::embedded) {
      std::static_pointer_cast<SqliteMemoryStore>(writer_.store)->worker()->run_sync([](Db& db) {
        db.exec(
            "CREATE TRIGGER keep_answers BEFORE DELETE ON semantic_cache BEGIN SELECT RAISE(ABORT, 'refused'); END");
      });
    } else {
      database_->query(
          "CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END "
          "$$");
      database_->query(
          "CREATE TRIGGER keep_answers BEFORE DELETE ON semantic_cache FOR EACH ROW EXECUTE FUNCTION refuse_delete()");
    }
  }
  void allow_dropping_cached_answers() {
    if (GetParam() == Mode::embedded) {
      std::static_pointer_cast<SqliteMemoryStore>(writer_.store)->worker()->run_sync([](Db& db) {
        db.exec("DROP TRIGGER keep_answers");
      });
    } else {
      database_->query("DROP TRIGGER keep_answers ON semantic_cache");
    }
  }

  // Every question vector has its answer's row.
  void expect_no_orphan_cache_vectors() {
    for (const auto& id : run_sync(reader_.vectors->cache_vector_ids())) {
      EXPECT_TRUE(run_sync(reader_.store->fetch_cache_entry(id))) << "cache vector without a row: " << id;
    }
  }

  // The question on axis 0; both memories near it, each on an axis of its own.
  static EmbedTextFn embed() {
    return [](std::string text) -> Task<std::vector<float>> {
      if (text == FIRST) co_return vector_near_axis0(0.9, 1);
      if (text == SECOND) co_return vector_near_axis0(0.8, 2);
      co_return axis_vector(0);
    };
  }

  Task<IngestResult> remember(std::string content) {
    MemoryWrite write{"claude-code", std::move(content), std::nullopt,
                      MemoryWriteMetadata{.memory_type = "decision", .project = std::string(DEFAULT_PROJECT_ID)}};
    co_return co_await writer_consumer_->write(std::move(write));
  }

  // The contents a recall of the question answers, and whether it came from the cache.
  struct Answer {
    std::vector<std::string> contents;
    bool cached = false;
  };
  Task<Answer> recall(RecallService* service = nullptr) {
    if (!service) service = recall_.get();
    // Named first: a temporary inside co_await is destroyed twice by g++ 12.
    RecallQuery query{.agent = "codex", .query = QUESTION};
    RecallResult result = co_await service->recall(std::move(query));
    Answer answer;
    answer.cached = result.cached.has_value();
    if (result.cached) {
      for (const auto& m : *result.cached) answer.contents.push_back(m.content);
    } else {
      for (const auto& m : result.memories) answer.contents.push_back(m.content);
    }
    co_return answer;
  }

  static bool holds(const Answer& answer, const std::string& content) {
    return std::find(answer.contents.begin(), answer.contents.end(), content) != answer.contents.end();
  }

  TempDir dir_;
  std::unique_ptr<PgTestDatabase> database_;
  std::unique_ptr<QdrantStandin> qdrant_;
  std::shared_ptr<const MneraEngineSettings> settings_;
  Engine reader_;
  Engine writer_;
  std::shared_ptr<PausingVectorStore> pausing_;
  std::unique_ptr<RecallService> recall_;
  std::unique_ptr<MemoryIngestConsumer> writer_consumer_;
};

TEST_P(RecallRaceTest, AnAnswerComputedBeforeAWriteIsNotCachedAfterIt) {
  run_sync(remember(FIRST));

  // The write is acknowledged between the recall's search and the storing of its answer: the
  // recall itself answers without it, as it began first.
  bool acknowledged = false;
  pausing_->after_next_search = [&]() -> Task<void> {
    co_await remember(SECOND);
    acknowledged = true;
  };
  Answer raced = run_sync(recall());
  ASSERT_TRUE(acknowledged);
  EXPECT_FALSE(raced.cached);
  EXPECT_TRUE(holds(raced, FIRST));
  EXPECT_FALSE(holds(raced, SECOND));

  // Every recall that begins after the acknowledgement sees the second memory, first ranked and
  // then from the cache.
  Answer after = run_sync(recall());
  EXPECT_FALSE(after.cached);
  EXPECT_TRUE(holds(after, SECOND));
  Answer again = run_sync(recall());
  EXPECT_TRUE(again.cached);
  EXPECT_TRUE(holds(again, SECOND));

  expect_no_orphan_cache_vectors();
}

TEST_P(RecallRaceTest, ADropWhileAnAnswerIsBeingStoredLeavesNoQuestionVectorBehind) {
  // The write lands while the answer's question vector is on its way to the index: the drop's
  // delete of that vector must not come before the vector itself.
  run_sync(remember(FIRST));
  auto service = recall_service(pausing_);
  bool acknowledged = false;
  pausing_->before_next_cache_upsert = [&]() -> Task<void> {
    co_await remember(SECOND);
    acknowledged = true;
  };
  Answer raced = run_sync(recall(service.get()));
  ASSERT_TRUE(acknowledged);
  EXPECT_FALSE(holds(raced, SECOND));
  expect_no_orphan_cache_vectors();
  EXPECT_TRUE(holds(run_sync(recall(service.get())), SECOND));
  expect_no_orphan_cache_vectors();
}

// The deletion of the cached recall answers fails after a memory is stored (a trigger refuses it):
// the write is still answered as stored, and no answer cached before it is served after it.
TEST_P(RecallRaceTest, AWriteWhoseDropOfCachedAnswersFailsIsAnsweredAsStoredAndLeavesNoStaleAnswer) {
  run_sync(remember(FIRST));
  ASSERT_FALSE(run_sync(recall()).cached);
  Answer cached = run_sync(recall());
  ASSERT_TRUE(cached.cached);
  ASSERT_FALSE(holds(cached, SECOND));

  refuse_dropping_cached_answers();
  IngestResult stored;
  ASSERT_NO_THROW(stored = run_sync(remember(SECOND)));
  EXPECT_FALSE(stored.duplicate);
  EXPECT_TRUE(run_sync(writer_.store->find_memory_by_id(stored.memory_id)).has_value());

  // Every recall after the acknowledgement holds the new memory, as long as the answers stay.
  for (int round = 0; round < 2; ++round) {
    Answer after = run_sync(recall());
    EXPECT_FALSE(after.cached) << round;
    EXPECT_TRUE(holds(after, SECOND)) << round;
  }
  // The same content again is a duplicate, answered as such (its drop fails the same way).
  IngestResult again;
  ASSERT_NO_THROW(again = run_sync(remember(SECOND)));
  EXPECT_TRUE(again.duplicate);
}

// Drops that fail all through an outage of the store are logged when they begin to fail and when
// they succeed again, not once per write.
TEST_P(RecallRaceTest, FailingDropsOfCachedAnswersAreLoggedOnceWhenTheyBeginAndOnceWhenTheyEnd) {
  run_sync(remember(FIRST));  // drops succeed before the capture begins
  run_sync(recall());         // a cached answer, which every drop below must delete
  LogCapture log;
  refuse_dropping_cached_answers();
  for (int i = 0; i < 4; ++i) run_sync(remember("Outage write number " + std::to_string(i)));
  allow_dropping_cached_answers();
  run_sync(remember("Written once the drops work again"));
  run_sync(remember("And written after that"));
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& message : log.messages()) n += message.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count("Cached recall answers are not dropped with memory writes"), 1u) << log.text();
  EXPECT_EQ(count("Cached recall answers are dropped with memory writes again"), 1u) << log.text();
}

std::string mode_name(const ::testing::TestParamInfo<Mode>& mode) {
  return mode.param == Mode::embedded ? "Embedded" : "Server";
}

INSTANTIATE_TEST_SUITE_P(Backends, RecallRaceTest, ::testing::Values(Mode::embedded, Mode::server), mode_name);

}  // namespace
}  // namespace mnera::test
