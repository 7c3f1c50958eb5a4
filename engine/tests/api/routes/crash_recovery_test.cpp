// What a stop between a write's two commits leaves behind, and how the engine recovers on its next
// start. The leftovers are written straight through the stores (a SIGKILL cannot be timed between
// two commits); the recovery is the real engine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/ids.h"
#include "core/config.h"
#include "store/sqlite/sqlite_store.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "vectors/sqlite_vec_store.h"

namespace mnera::test {
namespace {

using json = nlohmann::json;

constexpr const char* kOrphanMemoryId = "0f0f0f0f-0000-4000-8000-000000000001";
constexpr const char* kOrphanCacheId = "0f0f0f0f-0000-4000-8000-000000000002";
constexpr const char* kUnembeddedId = "0f0f0f0f-0000-4000-8000-000000000003";
constexpr const char* kUnembeddedText = "Release tags are signed with the team key";

std::vector<float> unit_vector(int axis) {
  std::vector<float> v(EMBED_DIMS, 0.0f);
  v[static_cast<std::size_t>(axis)] = 1.0f;
  return v;
}

// Both stores over the data folder's mnera.db, as the engine opens them.
struct StoresOn {
  explicit StoresOn(const std::string& data_dir) {
    auto s = std::make_shared<MneraEngineSettings>();
    s->backend = "embedded";
    s->data_dir = data_dir;
    settings = s;
    memory_store = std::make_shared<SqliteMemoryStore>(settings);
    vector_store = std::make_shared<SqliteVectorStore>(settings, bin_path("vec0.so"), memory_store->worker());
  }
  std::shared_ptr<const MneraEngineSettings> settings;
  std::shared_ptr<SqliteMemoryStore> memory_store;
  std::shared_ptr<SqliteVectorStore> vector_store;
};

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(CrashRecovery, NextStartSweepsVectorsWithoutRowsAndARememberRepairsAMissingVector) {
  TempDir data;
  {
    StoresOn stores(data.path().string());
    // A remember killed after its vector commit and before its row commit, and a recall answer
    // whose row was dropped while its vector stayed.
    run_sync(stores.vector_store->upsert_memory_embedding(kOrphanMemoryId, unit_vector(3), json::object()));
    run_sync(stores.vector_store->upsert_cache_embedding(kOrphanCacheId, unit_vector(4), json::object()));
    // A memory stored without its vector (what the older row-first order left after a kill).
    StoredMemoryRecord unembedded;
    unembedded.id = kUnembeddedId;
    unembedded.content = kUnembeddedText;
    unembedded.content_hash = sha256_hex(kUnembeddedText);
    unembedded.memory_type = "decision";
    unembedded.importance = 0.9;
    unembedded.source_agent = "rest-api";
    unembedded.project_id = "00000000-0000-4000-a000-000000000001";
    unembedded.embedding_id = kUnembeddedId;
    unembedded.created_at = "2026-12-01T10:00:00+00:00";
    unembedded.updated_at = unembedded.created_at;
    run_sync(stores.memory_store->insert_memory(unembedded));
    ASSERT_TRUE(contains(run_sync(stores.vector_store->memory_vector_ids()), kOrphanMemoryId));
    run_sync(stores.vector_store->close());
    run_sync(stores.memory_store->close());
  }

  ModelStandin standin;
  EngineProcessOptions options;
  options.tollvex_endpoint_file = standin.endpoint_file();
  options.data_dir = data.path().string();
  EngineProcess engine(std::move(options));

  // The sweep runs before the engine listens.
  StoresOn after(data.path().string());
  auto memory_vectors = run_sync(after.vector_store->memory_vector_ids());
  EXPECT_FALSE(contains(memory_vectors, kOrphanMemoryId));
  EXPECT_FALSE(contains(memory_vectors, kUnembeddedId));
  EXPECT_TRUE(run_sync(after.vector_store->cache_vector_ids()).empty());

  // Remembering the same text again answers the stored memory and gives it its vector, so
  // semantic recall finds it from then on.
  json again = expect_json(
      post_json(engine.port(), "/api/v1/remember", {{"content", kUnembeddedText}, {"type", "fact"}}), 200, "remember");
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["id"], kUnembeddedId);
  EXPECT_TRUE(run_sync(after.vector_store->get_memory_embedding(kUnembeddedId)));
  json recalled =
      expect_json(post_json(engine.port(), "/api/v1/recall?debug=true", {{"query", kUnembeddedText}}), 200, "recall");
  EXPECT_EQ(recalled["retrieval_mode"], "semantic");
  ASSERT_FALSE(recalled["memories"].empty());
  EXPECT_EQ(recalled["memories"][0]["id"], kUnembeddedId);
  EXPECT_GT(recalled["memories"][0]["similarity"].get<double>(), 0.99);
}

}  // namespace
}  // namespace mnera::test
