// Behaviour both vector stores share, run against each: the embedded sqlite-vec index and the
// Qdrant store of server mode (against the Qdrant stand-in) give the same answers.
#include <algorithm>
#include <cmath>
#include <set>

#include "vectors/backend_vector_fixture.h"

namespace mnera::test {
namespace {

using Names = std::vector<std::string>;
using V = VectorCondition;

void expect_vector_near(const std::optional<std::vector<float>>& got, const std::vector<float>& want) {
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i], 1e-6) << "element " << i;
}

TEST_P(BackendVectorTest, FiltersOnTheMemory) {
  add_memory({.id = "only-b", .tags = R"(["b"])", .created_at = "2026-03-01T10:00:00.000000"}, 0.99);
  add_memory({.id = "tag-c",
              .memory_type = "decision",
              .importance = 0.9,
              .tags = R"(["c"])",
              .created_at = "2026-03-01T09:59:59.999999"},
             0.98);
  add_memory({.id = "archived",
              .source_agent = "other",
              .tags = R"(["a","c"])",
              .created_at = "2026-03-02T00:00:00.000000",
              .is_archived = true},
             0.97);
  add_memory({.id = "untagged", .importance = 0.2, .created_at = "2026-02-28T00:00:00.000000"}, 0.96);

  struct Case {
    const char* name;
    VectorFilter filter;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"no filter lets archived through", std::nullopt, {"only-b", "tag-c", "archived", "untagged"}},
      {"an empty list is no filter", std::vector<V>{}, {"only-b", "tag-c", "archived", "untagged"}},
      {"archived excluded", std::vector{V::equals("is_archived", false)}, {"only-b", "tag-c", "untagged"}},
      {"archived only", std::vector{V::equals("is_archived", true)}, {"archived"}},
      {"tags are any-of", std::vector{V::any_of("tags", {"a", "b"})}, {"only-b", "archived"}},
      {"created_at bound with offset is compared as an instant",
       std::vector{V::range("created_at", "2026-03-01T12:00:00+02:00", nullptr)},
       {"only-b", "archived"}},
      {"created_at upper bound inclusive",
       std::vector{V::range("created_at", nullptr, "2026-03-01T10:00:00Z")},
       {"only-b", "tag-c", "untagged"}},
      {"created_at bare date and zone-less bound",
       std::vector{V::range("created_at", "2026-03-01", "2026-03-01T23:59:59")},
       {"only-b", "tag-c"}},
      {"importance at least", std::vector{V::range("importance", 0.5, nullptr)}, {"only-b", "tag-c", "archived"}},
      {"all conditions hold together",
       std::vector{V::equals("memory_type", "fact"), V::equals("source_agent", "agent"),
                   V::range("importance", 0.3, 0.6)},
       {"only-b"}},
      {"a condition without a test is dropped",
       std::vector{V{.key = "memory_type"}},
       {"only-b", "tag-c", "archived", "untagged"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(run_sync(store().search_memory_embeddings(query_vector(), 10, c.filter))), c.expected) << c.name;
  }
  auto hits = run_sync(store().search_memory_embeddings(query_vector(), 2, std::nullopt));
  ASSERT_EQ(names(hits), (Names{"only-b", "tag-c"}));
  EXPECT_NEAR(hits[0].similarity, 0.99, 1e-6);
  EXPECT_NEAR(hits[1].similarity, 0.98, 1e-6);

  VectorFilter bad = std::vector{V::range("created_at", "yesterday", nullptr)};
  EXPECT_THROW(run_sync(store().search_memory_embeddings(query_vector(), 10, bad)), std::invalid_argument);
}

// Exact copies of one vector score exactly alike: they come back by smaller id, at every limit
// and in both stores, whatever order they were written in.
TEST_P(BackendVectorTest, ExactCopiesRankByIdAtEveryLimit) {
  Names copies;
  for (int i = 0; i < 12; ++i) copies.push_back("copy" + std::to_string(i));
  std::sort(copies.begin(), copies.end(), [&](const auto& a, const auto& b) { return uid(a) < uid(b); });
  add_memory({.id = "best"}, 0.95);
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) add_memory({.id = *it}, 0.9);
  add_memory({.id = "far"}, 0.5);

  for (int limit : {1, 2, 3, 5, 12, 13}) {
    Names expected{"best"};
    for (int i = 0; i + 1 < limit; ++i) expected.push_back(copies[static_cast<std::size_t>(i)]);
    EXPECT_EQ(names(run_sync(store().search_memory_embeddings(query_vector(), limit, std::nullopt))), expected)
        << "limit " << limit;
  }
  // The neighbours of the copy with the largest id: the other copies, smaller id first.
  const Names first_three(copies.begin(), copies.begin() + 3);
  EXPECT_EQ(names(run_sync(store().find_similar(uid(copies.back()), 3, 0.99))), first_three);
}

// A least similarity keeps the nearest hits at or above it, after the filter and the limit, as if
// the lower hits were cut from the answer afterwards.
TEST_P(BackendVectorTest, LeastSimilarityCutsTheFarHits) {
  add_memory({.id = "near"}, 0.95);
  add_memory({.id = "archived", .is_archived = true}, 0.9);
  add_memory({.id = "mid"}, 0.85);
  add_memory({.id = "far"}, 0.3);
  const VectorFilter live = std::vector{V::equals("is_archived", false)};
  struct Case {
    int limit;
    std::optional<double> least;
    Names expected;
  };
  const std::vector<Case> cases = {
      {10, std::nullopt, {"near", "mid", "far"}},
      {10, 0.85, {"near", "mid"}},
      {10, 0.851, {"near"}},
      {10, 0.99, {}},
      {1, 0.5, {"near"}},
      {2, -1.0, {"near", "mid"}},
  };
  for (const auto& c : cases) {
    auto hits = run_sync(store().search_memory_embeddings(query_vector(), c.limit, live, c.least));
    EXPECT_EQ(names(hits), c.expected) << "limit " << c.limit << " least " << c.least.value_or(-2);
  }
}

TEST_P(BackendVectorTest, ArchiveMarksKeepSearchesInStep) {
  add_memory({.id = "kept"}, 0.9);
  add_memory({.id = "shelved"}, 0.95);
  const VectorFilter live = std::vector{V::equals("is_archived", false)};

  set_archived("shelved", true);
  EXPECT_EQ(names(run_sync(store().search_memory_embeddings(query_vector(), 5, live))), Names{"kept"});
  set_archived("shelved", false);
  EXPECT_EQ(names(run_sync(store().search_memory_embeddings(query_vector(), 5, live))), (Names{"shelved", "kept"}));

  // A memory without a vector: both marks leave everything as it was.
  run_sync(store().mark_memory_archived(uid("no-vector")));
  run_sync(store().mark_memory_restored(uid("no-vector")));
  EXPECT_EQ(run_sync(store().count_vectors()), 2);
}

// The start-up sweep lists every vector id of both indexes (Qdrant page by page) and deletes
// cache vectors by id.
TEST_P(BackendVectorTest, ListsEveryVectorIdAndDeletesCacheVectors) {
  std::set<std::string> memories;
  const std::vector<float> vector = vector_at_cosine(0.5);
  for (int i = 0; i < 1003; ++i) {  // more than one page of the Qdrant listing
    std::string id = uid("m" + std::to_string(i));
    memories.insert(id);
    run_sync(store().upsert_memory_embedding(id, vector, {{"is_archived", false}}));
  }
  add_cache_entry({.id = "c1", .expires_at = "2999-01-01T00:00:00Z"}, 0.9);
  add_cache_entry({.id = "c2", .expires_at = "2999-01-01T00:00:00Z"}, 0.8);

  auto listed = run_sync(store().memory_vector_ids());
  EXPECT_EQ(listed.size(), memories.size());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), memories);
  auto cache = run_sync(store().cache_vector_ids());
  EXPECT_EQ(std::set<std::string>(cache.begin(), cache.end()), (std::set<std::string>{uid("c1"), uid("c2")}));

  run_sync(store().delete_cache_embeddings({uid("c1"), uid("never-stored")}));
  EXPECT_EQ(run_sync(store().cache_vector_ids()), std::vector<std::string>{uid("c2")});
  auto hits = run_sync(store().search_cache(vector_at_cosine(0.9), 0.0, "recall:p1", 1, now_utc(), 5));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(name_of(hits[0].id), "c2");
  EXPECT_EQ(run_sync(store().count_vectors()), 1003);
}

TEST_P(BackendVectorTest, UpsertReplacesAndAFailedUpsertKeepsTheOldVector) {
  const std::vector<float> first = vector_at_cosine(0.3);
  const std::vector<float> second = vector_at_cosine(0.8);
  add_memory_vector({.id = "m1"}, first);
  add_memory_vector({.id = "m2"}, first);
  run_sync(store().upsert_memory_embedding(uid("m1"), second, {{"memory_type", "fact"}}));
  EXPECT_EQ(run_sync(store().count_vectors()), 2);
  expect_vector_near(run_sync(store().get_memory_embedding(uid("m1"))), second);

  EXPECT_ANY_THROW(run_sync(store().upsert_memory_embedding(uid("m1"), std::vector<float>(10, 1.0f), {})));
  expect_vector_near(run_sync(store().get_memory_embedding(uid("m1"))), second);
  EXPECT_EQ(run_sync(store().count_vectors()), 2);
  EXPECT_ANY_THROW(run_sync(store().search_memory_embeddings(std::vector<float>(10, 1.0f), 5, std::nullopt)));

  run_sync(store().delete_memory_embeddings({}));
  run_sync(store().delete_memory_embeddings({uid("m1"), uid("unknown")}));
  EXPECT_EQ(run_sync(store().count_vectors()), 1);
  EXPECT_EQ(run_sync(store().get_memory_embedding(uid("m1"))), std::nullopt);
  EXPECT_TRUE(run_sync(store().get_memory_embedding(uid("m2"))).has_value());
}

TEST_P(BackendVectorTest, EmptyIndexAndZeroLimitsGiveEmptyAnswers) {
  EXPECT_TRUE(run_sync(store().search_memory_embeddings(query_vector(), 5, std::nullopt)).empty());
  EXPECT_TRUE(run_sync(store().search_cache(query_vector(), 0.0, "m", 1, now_utc())).empty());
  EXPECT_TRUE(run_sync(store().find_similar(uid("nothing"), 5, 0.0)).empty());
  EXPECT_EQ(run_sync(store().get_memory_embedding(uid("nothing"))), std::nullopt);
  EXPECT_EQ(run_sync(store().count_vectors()), 0);
  add_memory({.id = "a"}, 0.5);
  add_cache_entry({.id = "c", .expires_at = "2999-01-01T00:00:00.000000"}, 0.5);
  // A limit of 0 asks for nothing.
  EXPECT_TRUE(run_sync(store().search_memory_embeddings(query_vector(), 0, std::nullopt)).empty());
  EXPECT_TRUE(run_sync(store().search_cache(query_vector(), 0.0, "recall:p1", 1, now_utc(), 0)).empty());
  EXPECT_TRUE(run_sync(store().find_similar(uid("a"), 0, -1.0)).empty());
  // A closed store reconnects on its next use.
  run_sync(store().close());
  EXPECT_EQ(run_sync(store().count_vectors()), 1);
}

TEST_P(BackendVectorTest, FindSimilarUsesTheStoredVectorWithoutFilters) {
  add_memory({.id = "self"}, 1.0);
  add_memory({.id = "near", .is_archived = true}, 0.95);
  add_memory({.id = "mid"}, 0.7);
  add_memory({.id = "far"}, 0.1);

  // The embedded index leaves the memory itself out; the Qdrant store leaves that to its callers.
  auto others = [&](int limit, double threshold) {
    Names out;
    for (const auto& name : names(run_sync(store().find_similar(uid("self"), limit, threshold)))) {
      if (name != "self") out.push_back(name);
    }
    return out;
  };
  EXPECT_EQ(others(5, 0.5), (Names{"near", "mid"}));
  EXPECT_EQ(others(qdrant() ? 2 : 1, 0.0), Names{"near"});
  EXPECT_TRUE(run_sync(store().find_similar(uid("no-vector"), 5, 0.0)).empty());
}

TEST_P(BackendVectorTest, ZeroVectorsNeverCountAsMatches) {
  add_memory_vector({.id = "zero"}, std::vector<float>(EMBED_DIMS, 0.0f));
  add_memory({.id = "close"}, 0.9);
  add_memory({.id = "opposite"}, -1.0);

  auto hits = run_sync(store().search_memory_embeddings(query_vector(), 5, std::nullopt));
  ASSERT_EQ(names(hits), (Names{"close", "zero", "opposite"}));
  EXPECT_EQ(hits[1].similarity, 0.0);
  EXPECT_NEAR(hits[2].similarity, -1.0, 1e-6);
  for (const auto& h :
       run_sync(store().search_memory_embeddings(std::vector<float>(EMBED_DIMS, 0.0f), 5, std::nullopt))) {
    EXPECT_EQ(h.similarity, 0.0) << name_of(h.id);
  }
  EXPECT_TRUE(run_sync(store().find_similar(uid("zero"), 5, 0.5)).empty());
}

TEST_P(BackendVectorTest, CacheSearchKeepsLiveEntriesOfTheSameModelAndDepth) {
  const Instant now = parse_iso("2026-03-01T10:00:00Z");
  add_cache_entry({.id = "expired", .expires_at = "2026-03-01T09:59:59.999999"}, 1.0);
  add_cache_entry({.id = "other-model", .model = "recall:p2"}, 1.0);
  add_cache_entry({.id = "other-depth", .context_depth = 2}, 1.0);
  add_cache_entry({.id = "live-best"}, 0.95);
  add_cache_entry({.id = "live-next"}, 0.9);
  add_cache_entry({.id = "live-below"}, 0.5);

  auto hits = run_sync(store().search_cache(query_vector(), 0.85, "recall:p1", 1, now));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(name_of(hits[0].id), "live-best");
  EXPECT_NEAR(hits[0].similarity, 0.95, 1e-6);
  EXPECT_EQ(name_of(hits[1].id), "live-next");
  // Only the Qdrant store keeps payloads.
  if (qdrant()) {
    EXPECT_EQ(hits[0].payload.value("model", ""), "recall:p1");
  } else {
    EXPECT_TRUE(hits[0].payload.empty());
  }
  EXPECT_EQ(run_sync(store().search_cache(query_vector(), 0.85, "recall:p1", 1, now, 1)).size(), 1u);
  EXPECT_EQ(run_sync(store().search_cache(query_vector(), 0.0, "recall:p1", 1, now, 1000)).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendVectorTest, ::testing::Values(VectorBackend::embedded, VectorBackend::qdrant),
                         vector_backend_name);

}  // namespace
}  // namespace mnera::test
