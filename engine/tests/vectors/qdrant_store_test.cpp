// What only the Qdrant store does: collections made on first use, filters sent as Qdrant filters
// on the payload, searches that never consult the memory rows, and the server's errors.
#include "common/http_client.h"
#include "vectors/backend_vector_fixture.h"

namespace mnera::test {
namespace {

using Names = std::vector<std::string>;
using V = VectorCondition;
using nlohmann::json;
using nlohmann::ordered_json;

class QdrantStore : public BackendVectorTest {
 protected:
  // A second store on the same server.
  std::unique_ptr<QdrantMemoryStore> another_store() {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->qdrant_url = standin->base_url() + "/";
    return std::make_unique<QdrantMemoryStore>(settings);
  }
  json collection(const std::string& name) { return standin->api("GET", "/collections/" + name); }
};

TEST(QdrantFilter, TranslatesEveryConditionUnderMust) {
  struct Case {
    const char* name;
    VectorFilter filter;
    ordered_json expected;
  };
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, nullptr},
      {"empty list", std::vector<V>{}, nullptr},
      {"only conditions without a test", std::vector{V{.key = "tags"}}, nullptr},
      {"match, any and numeric range",
       std::vector{V::equals("is_archived", false), V::any_of("tags", {"a", "b"}),
                   V::range("importance", 0.5, nullptr)},
       {{"must",
         {{{"key", "is_archived"}, {"match", {{"value", false}}}},
          {{"key", "tags"}, {"match", {{"any", {"a", "b"}}}}},
          {{"key", "importance"}, {"range", {{"gte", 0.5}}}}}}}},
      {"time bounds become RFC 3339 UTC",
       std::vector{V::range("created_at", "2026-03-01T12:00:00.5+02:00", "2026-03-02")},
       {{"must",
         {{{"key", "created_at"},
           {"range", {{"gte", "2026-03-01T10:00:00.500000Z"}, {"lte", "2026-03-02T00:00:00Z"}}}}}}}},
      {"two tag conditions both hold",
       std::vector{V::any_of("tags", {"b"}), V::any_of("tags", {"c"})},
       {{"must", {{{"key", "tags"}, {"match", {{"any", {"b"}}}}}, {{"key", "tags"}, {"match", {{"any", {"c"}}}}}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(qdrant_filter(c.filter), c.expected) << c.name;
  EXPECT_THROW(qdrant_filter(std::vector{V::range("created_at", nullptr, "soon")}), TimeParseError);
}

TEST_P(QdrantStore, FirstUseCreatesBothCollectionsAndLaterStartsKeepThem) {
  EXPECT_EQ(standin->api("GET", "/collections")["result"]["collections"], json::array());
  EXPECT_EQ(run_sync(store().count_vectors()), 0);
  for (const char* name : {"mnera_memories", "mnera_cache"}) {
    auto vectors = collection(name)["result"]["config"]["params"]["vectors"];
    EXPECT_EQ(vectors, (json{{"size", 768}, {"distance", "Cosine"}})) << name;
  }
  EXPECT_EQ(standin->requests_of("create_collection").size(), 2u);

  add_memory({.id = "kept"}, 0.5);
  standin->reset();
  // Connected: no further collection checks. A second store checks and finds both.
  run_sync(store().connect());
  EXPECT_TRUE(standin->requests_of("list_collections").empty());
  auto second = another_store();
  EXPECT_EQ(run_sync(second->count_vectors()), 1);
  EXPECT_EQ(standin->requests_of("list_collections").size(), 2u);
  EXPECT_TRUE(standin->requests_of("create_collection").empty());
}

TEST_P(QdrantStore, AFailedCollectionCheckIsRetriedByTheNextOperation) {
  standin->inject({{"route", "create_collection"}, {"status", 503}, {"error", "Service unavailable: busy"}});
  try {
    run_sync(store().connect());
    FAIL() << "expected a failure";
  } catch (const QdrantError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(std::string(e.what()), "Qdrant PUT /collections/mnera_memories answered 503: Service unavailable: busy");
  }
  EXPECT_EQ(run_sync(store().count_vectors()), 0);
  EXPECT_EQ(standin->requests_of("create_collection").size(), 3u);  // the failed one, then both
}

TEST_P(QdrantStore, ServerErrorsReachTheCaller) {
  add_memory({.id = "a"}, 0.9);
  struct Case {
    const char* route;
    std::function<void()> operation;
  };
  const std::vector<Case> cases = {
      {"upsert", [&] { run_sync(store().upsert_memory_embedding(uid("b"), query_vector(), {})); }},
      {"query", [&] { run_sync(store().search_memory_embeddings(query_vector(), 5, std::nullopt)); }},
      {"query", [&] { run_sync(store().search_cache(query_vector(), 0.5, "m", 1, now_utc())); }},
      {"retrieve", [&] { run_sync(store().get_memory_embedding(uid("a"))); }},
      {"retrieve", [&] { run_sync(store().find_similar(uid("a"), 5, 0.0)); }},
      {"delete", [&] { run_sync(store().delete_memory_embeddings({uid("a")})); }},
      {"count", [&] { run_sync(store().count_vectors()); }},
      {"payload", [&] { run_sync(store().mark_memory_archived(uid("a"))); }},
  };
  for (const auto& c : cases) {
    standin->inject({{"route", c.route}, {"status", 500}, {"error", "Service internal error: boom"}});
    try {
      c.operation();
      ADD_FAILURE() << c.route << ": expected a failure";
    } catch (const QdrantError& e) {
      EXPECT_EQ(e.status(), 500) << c.route;
      EXPECT_NE(std::string(e.what()).find("answered 500: Service internal error: boom"), std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(run_sync(store().count_vectors()), 1);

  // Not an answer at all: the transport's own error.
  standin->inject({{"route", "count"}, {"drop", true}});
  EXPECT_THROW(run_sync(store().count_vectors()), HttpClientError);
  standin->stop();
  EXPECT_THROW(run_sync(store().count_vectors()), HttpClientError);
}

TEST_P(QdrantStore, RequestsAsTheServerExpectsThem) {
  add_memory({.id = "a", .tags = R"(["x"])"}, 0.9);
  standin->reset();
  run_sync(store().search_memory_embeddings(query_vector(), 7,
                                            std::vector{V::range("created_at", "2026-03-01T12:00:00+02:00", nullptr)}));
  run_sync(store().search_cache(query_vector(), 0.85, "recall:p1", 2, parse_iso("2026-03-01T10:00:00.25Z"), 3));
  run_sync(store().mark_memory_archived(uid("a")));
  run_sync(store().delete_memory_embeddings({uid("a")}));
  auto log = standin->requests();
  ASSERT_EQ(log.size(), 4u);

  EXPECT_EQ(log[0]["path"], "/collections/mnera_memories/points/query");
  EXPECT_EQ(log[0]["body"]["limit"], 8);  // one more than wanted, to see whether a tie runs past the cut
  EXPECT_EQ(log[0]["body"]["filter"],
            (json{{"must", {{{"key", "created_at"}, {"range", {{"gte", "2026-03-01T10:00:00Z"}}}}}}}));

  EXPECT_EQ(log[1]["path"], "/collections/mnera_cache/points/query");
  EXPECT_EQ(log[1]["body"]["limit"], 3);
  EXPECT_EQ(log[1]["body"]["score_threshold"], 0.85);
  EXPECT_EQ(log[1]["body"]["with_payload"], true);
  EXPECT_EQ(log[1]["body"]["filter"]["must"], (json{{{"key", "model"}, {"match", {{"value", "recall:p1"}}}},
                                                    {{"key", "context_depth"}, {"match", {{"value", 2}}}},
                                                    {{"key", "expires_at_ts"}, {"range", {{"gte", 1772359200.25}}}}}));

  EXPECT_EQ(log[2]["path"], "/collections/mnera_memories/points/payload?wait=true");
  EXPECT_EQ(log[2]["body"]["payload"], (json{{"is_archived", true}}));
  EXPECT_EQ(log[3]["path"], "/collections/mnera_memories/points/delete?wait=true");
  EXPECT_EQ(log[3]["body"]["points"], json::array({uid("a")}));
}

TEST_P(QdrantStore, SearchesFilterThePayloadAndNeverTheRows) {
  // 300 points at falling similarity, without memory rows; only two far down carry project
  // "wanted". No candidate pool: both come back, where the embedded index's pool would stop short.
  for (int i = 0; i < 300; ++i) {
    const bool wanted = i == 32 || i == 256;
    run_sync(store().upsert_memory_embedding(uid("r" + std::to_string(i)), vector_at_cosine(1.0 - i / 400.0),
                                             {{"project_id", wanted ? "wanted" : "p1"}, {"is_archived", false}}));
  }
  VectorFilter wanted = std::vector{V::equals("project_id", "wanted")};
  EXPECT_EQ(names(run_sync(store().search_memory_embeddings(query_vector(), 1, wanted))), Names{"r32"});
  EXPECT_EQ(names(run_sync(store().search_memory_embeddings(query_vector(), 5, wanted))), (Names{"r32", "r256"}));
  // Points whose memory rows do not exist come back; recall drops them.
  EXPECT_EQ(names(run_sync(store().search_memory_embeddings(query_vector(), 2, std::nullopt))), (Names{"r0", "r1"}));

  // Archive state is the payload's, whatever the row says.
  add_memory({.id = "row-archived"}, 0.999);
  Db(db_path()).run("UPDATE memories SET is_archived = 1 WHERE id = ?", uid("row-archived"));
  VectorFilter live = std::vector{V::equals("is_archived", false)};
  EXPECT_EQ(names(run_sync(store().search_memory_embeddings(query_vector(), 2, live))), (Names{"r0", "row-archived"}));
  // Two tag conditions must both hold.
  add_memory({.id = "tags-bc", .tags = R"(["b","c"])"}, 0.1);
  add_memory({.id = "tags-b", .tags = R"(["b"])"}, 0.1);
  VectorFilter both = std::vector{V::any_of("tags", {"b"}), V::any_of("tags", {"c"})};
  EXPECT_EQ(names(run_sync(store().search_memory_embeddings(query_vector(), 5, both))), Names{"tags-bc"});
}

TEST_P(QdrantStore, CacheEntriesLiveUpToTheirExpiryInstantAndWithoutRows) {
  const Instant now = parse_iso("2026-03-01T10:00:00Z");
  add_cache_entry({.id = "expires-now", .expires_at = "2026-03-01T10:00:00.000000"}, 0.99);
  add_cache_entry({.id = "expired", .expires_at = "2026-03-01T09:59:59.999999"}, 0.99);
  add_cache_entry({.id = "row-deleted"}, 0.95);
  Db(db_path()).run("DELETE FROM semantic_cache WHERE id = ?", uid("row-deleted"));

  auto hits = run_sync(store().search_cache(query_vector(), 0.9, "recall:p1", 1, now));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(name_of(hits[0].id), "expires-now");
  EXPECT_EQ(hits[0].payload.value("expires_at", ""), "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(name_of(hits[1].id), "row-deleted");
}

TEST_P(QdrantStore, UpsertingTwiceLeavesOnePointWithTheSecondVectorAndPayload) {
  add_memory({.id = "m", .memory_type = "fact"}, 0.2);
  run_sync(store().upsert_memory_embedding(
      uid("m"), vector_at_cosine(0.9), {{"memory_type", "decision"}, {"is_archived", false}, {"tags", json::array()}}));
  EXPECT_EQ(run_sync(store().count_vectors()), 1);
  auto points = standin->api("POST", "/collections/mnera_memories/points",
                             {{"ids", {uid("m")}}, {"with_payload", true}, {"with_vector", false}})["result"];
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["payload"]["memory_type"], "decision");
  auto hits = run_sync(store().search_memory_embeddings(query_vector(), 5, std::nullopt));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].similarity, 0.9, 1e-6);

  // The archive mark changes only is_archived.
  run_sync(store().mark_memory_archived(uid("m")));
  points = standin->api("POST", "/collections/mnera_memories/points", {{"ids", {uid("m")}}})["result"];
  EXPECT_EQ(points[0]["payload"]["is_archived"], true);
  EXPECT_EQ(points[0]["payload"]["memory_type"], "decision");
  EXPECT_EQ(points[0]["payload"]["tags"], json::array());
}

INSTANTIATE_TEST_SUITE_P(Server, QdrantStore, ::testing::Values(VectorBackend::qdrant), vector_backend_name);

}  // namespace
}  // namespace mnera::test
