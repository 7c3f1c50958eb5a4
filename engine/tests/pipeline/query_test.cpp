#include "pipeline/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/http_client.h"
#include "common/ids.h"
#include "model/tollvex_client.h"
#include "pipeline/pipeline_fixture.h"
#include "support/log_capture.h"
#include "support/model_standin.h"

namespace mnera {
namespace {

using namespace std::chrono_literals;

const Instant NOW = parse_iso("2026-03-01T12:00:00Z");

StoredMemoryRecord record(std::string type, double importance, Instant created) {
  StoredMemoryRecord r;
  r.id = uuid4();
  r.content = "content";
  r.memory_type = std::move(type);
  r.importance = importance;
  r.created_at = format_wire(created);
  return r;
}

// ---- pure functions ----

TEST(RecallScore, CompositeExamples) {
  auto decision = record("decision", 0.5, NOW);
  EXPECT_NEAR(calculate_composite_score(decision, 0.9, NOW), 0.805, 1e-12);
  decision.created_at = format_wire(NOW - std::chrono::days(15));
  EXPECT_NEAR(calculate_recency_score(decision, NOW), 0.5, 1e-12);
  EXPECT_NEAR(calculate_composite_score(decision, 0.9, NOW), 0.73, 1e-12);
  for (int days : {30, 31, 400}) {
    decision.created_at = format_wire(NOW - std::chrono::days(days));
    EXPECT_EQ(calculate_recency_score(decision, NOW), 0.0) << days;
  }
  decision.created_at = format_wire(NOW + std::chrono::hours(5));  // future: age 0
  EXPECT_EQ(calculate_recency_score(decision, NOW), 1.0);
  decision.created_at = "2026-03-01T12:00:00";  // no offset: UTC
  EXPECT_EQ(calculate_recency_score(decision, NOW), 1.0);
  decision.created_at = "2026-03-01T13:00:00+01:00";
  EXPECT_EQ(calculate_recency_score(decision, NOW), 1.0);

  auto unknown = record("musing", 2.0, NOW - std::chrono::days(60));  // importance not clamped
  EXPECT_NEAR(calculate_composite_score(unknown, 0.0, NOW), 0.25 * 2.0 + 0.1 * 0.3, 1e-12);
  EXPECT_EQ(base_score("musing"), 0.3);
  EXPECT_EQ(base_score("error"), 0.7);
}

TEST(RecallScore, RankingTiesAndHits) {
  const Instant old = parse_iso("2025-01-01T10:00:00Z");  // recency 0 for all
  auto whole_second = record("fact", 0.5, old);
  auto half_second = record("fact", 0.5, old + 500ms);
  auto same_time = record("fact", 0.5, old);
  // As wire texts "...:00Z" sorts after "...:00.500000Z"; in time it is earlier.
  ASSERT_GT(whole_second.created_at, half_second.created_at);
  // Full ties (score and time) go by smaller id, whatever order they came in.
  const auto& [first_tied, second_tied] =
      whole_second.id < same_time.id ? std::pair(whole_second, same_time) : std::pair(same_time, whole_second);
  for (const auto& given :
       {std::vector{whole_second, half_second, same_time}, std::vector{same_time, half_second, whole_second}}) {
    auto ranked = rank_memories(given, {}, NOW);
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].id, half_second.id);
    EXPECT_EQ(ranked[1].id, first_tied.id);
    EXPECT_EQ(ranked[2].id, second_tied.id);
  }

  auto a = record("fact", 0.5, old);
  auto b = record("fact", 0.5, old);
  auto ranked = rank_memories({a, b}, {{b.id, 0.2}, {a.id, 0.1}, {b.id, 0.05}, {"other", 0.9}}, NOW);
  EXPECT_EQ(ranked[0].id, a.id);  // b's later hit wins: 0.05
  EXPECT_DOUBLE_EQ(ranked[0].similarity, 0.1);
  EXPECT_DOUBLE_EQ(ranked[1].similarity, 0.05);
  EXPECT_DOUBLE_EQ(ranked[1].score, 0.5 * 0.05 + 0.25 * 0.5 + 0.1 * 0.3);
  EXPECT_EQ(ranked[1].content, "content");
}

TEST(KeywordTerms, Table) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"the API was down for hours", {"api", "down", "hours"}},
      {"The, and. FOR! was? it is", {}},
      {"api API Api? api!", {"api"}},
      {"  deploy\tfailed\nagain  ", {"deploy", "failed", "again"}},
      {"Déjà-vu!! naïve ça", {"déjàvu", "naïve"}},  // "ça" is 2 code points (3 bytes)
      {"日本語 日本 x86 ٣٤٥", {"日本語", "x86", "٣٤٥"}},
      {"ÜBER über", {"über"}},
      {"...", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keyword_terms(c.query), c.terms) << c.query;
  EXPECT_EQ(normalize_query("\u00a0 query \n"), "query");
}

nlohmann::json conditions_json(const VectorFilter& filter) {
  if (!filter) return nullptr;
  nlohmann::json list = nlohmann::json::array();
  for (const VectorCondition& c : *filter) {
    nlohmann::json j = {{"key", c.key}};
    if (!c.match.is_null()) j["match"] = c.match;
    if (!c.gte.is_null()) j["gte"] = c.gte;
    if (!c.lte.is_null()) j["lte"] = c.lte;
    if (c.any) j["any"] = *c.any;
    list.push_back(j);
  }
  return list;
}

TEST(MemoryFilter, Conditions) {
  EXPECT_EQ(conditions_json(build_memory_filter(std::nullopt, false)),
            nlohmann::json::parse(R"([{"key": "is_archived", "match": false}])"));
  EXPECT_EQ(build_memory_filter(std::nullopt, true), std::nullopt);
  EXPECT_EQ(build_memory_filter(MemoryFilterModel{}, true), std::nullopt);

  MemoryFilterModel empty_texts;
  empty_texts.memory_type = "";
  empty_texts.project_id = "";
  empty_texts.source_agent = "";
  EXPECT_EQ(build_memory_filter(empty_texts, true), std::nullopt);

  MemoryFilterModel full;
  full.memory_type = "decision";
  full.source_agent = "agent-a";
  full.project_id = "p1";
  full.date_range = DateRangeModel{"2026-01-01", "2026-02-01T00:00:00Z"};
  full.min_importance = 0.0;
  full.tags = {"A", "B"};
  EXPECT_EQ(conditions_json(build_memory_filter(full, false)), nlohmann::json::parse(R"([
      {"key": "is_archived", "match": false},
      {"key": "memory_type", "match": "decision"},
      {"key": "project_id", "match": "p1"},
      {"key": "source_agent", "match": "agent-a"},
      {"key": "importance", "gte": 0.0},
      {"key": "created_at", "gte": "2026-01-01", "lte": "2026-02-01T00:00:00Z"},
      {"key": "tags", "any": ["A", "B"]}])"));
}

// ---- the service over the real stores ----

struct MemorySpec {
  std::string content = "a memory";
  double similarity = 0.5;  // to the query vector pinned_vector(1.0)
  std::string type = "fact";
  double importance = 0.5;
  std::vector<std::string> tags = {};
  std::chrono::hours age{1};
  std::string project = std::string(DEFAULT_PROJECT_ID);
};

class QueryServiceTest : public ::testing::Test {
 protected:
  test::RealStores stores;
  int embed_calls = 0;
  std::exception_ptr embed_error;
  int next_axis = 1;

  MemoryQueryService service(EmbedTextFn embed = nullptr) {
    if (!embed) {
      embed = [this](std::string) -> Task<std::vector<float>> {
        ++embed_calls;
        if (embed_error) std::rethrow_exception(embed_error);
        co_return test::pinned_vector(1.0);
      };
    }
    return MemoryQueryService(stores.memory_store, stores.vector_store, embed, [] { return NOW; });
  }

  // Stores a memory with its vector (as the write path does) and returns its id.
  std::string add(MemorySpec spec, std::optional<std::vector<float>> vector = std::nullopt) {
    StoredMemoryRecord r;
    r.id = uuid4();
    r.content = spec.content;
    r.content_hash = content_hash(spec.content + r.id);
    r.memory_type = spec.type;
    r.importance = spec.importance;
    r.source_agent = "agent";
    r.project_id = spec.project;
    r.embedding_id = r.id;
    r.tags = spec.tags;
    r.created_at = r.updated_at = format_offset(NOW - spec.age);
    nlohmann::ordered_json payload = {{"memory_type", r.memory_type},   {"project_id", r.project_id},
                                      {"source_agent", r.source_agent}, {"importance", r.importance},
                                      {"created_at", r.created_at},     {"is_archived", false},
                                      {"supersedes", nullptr},          {"tags", r.tags}};
    test::run_sync(stores.memory_store->insert_memory(r));
    test::run_sync(stores.vector_store->upsert_memory_embedding(
        r.id, vector.value_or(test::pinned_vector(spec.similarity, next_axis++)), payload));
    return r.id;
  }

  StoredMemoryRecord stored(const std::string& id) {
    return test::run_sync(stores.memory_store->find_memory_by_id(id)).value();
  }

  static std::vector<std::string> ids(const std::vector<ScoredMemoryRecord>& memories) {
    std::vector<std::string> out;
    for (const auto& m : memories) out.push_back(m.id);
    return out;
  }
};

TEST_F(QueryServiceTest, SemanticRecallRanksCutsAndTouchesTheSelection) {
  std::string best = add({.content = "close", .similarity = 0.95, .type = "decision"});
  std::string second = add({.content = "near", .similarity = 0.8});
  std::string third = add({.content = "far", .similarity = 0.2});
  auto svc = service();

  RecallResponse answer = test::run_sync(svc.recall("  which database?  ", 2, std::nullopt));
  EXPECT_EQ(answer.retrieval_mode, "semantic");
  EXPECT_EQ(ids(answer.memories), (std::vector<std::string>{best, second}));
  EXPECT_EQ(answer.total, 3);
  EXPECT_NEAR(answer.memories[0].similarity, 0.95, 1e-5);
  EXPECT_NEAR(answer.memories[0].score,
              calculate_composite_score(answer.memories[0], answer.memories[0].similarity, NOW), 1e-12);
  EXPECT_EQ(stores.vector_store->memory_search_limits, (std::vector<int>{20}));

  EXPECT_EQ(stored(best).access_count, 1);
  EXPECT_EQ(stored(best).last_accessed_at, format_wire(NOW));
  EXPECT_EQ(stored(second).access_count, 1);
  EXPECT_EQ(stored(third).access_count, 0);
  EXPECT_EQ(stored(third).last_accessed_at, std::nullopt);

  // A given embedding is used as is; limit 10 asks for 50 hits.
  answer = test::run_sync(svc.recall("q", 10, std::nullopt, test::pinned_vector(1.0)));
  EXPECT_EQ(embed_calls, 1);
  EXPECT_EQ(stores.vector_store->memory_search_limits, (std::vector<int>{20, 50}));
  EXPECT_EQ(answer.total, 3);
}

// Exact copies (one vector, one importance and age) beyond the hits a recall asks for: the same
// ones come back, by smaller id, however the index happened to store them.
TEST_F(QueryServiceTest, ExactCopiesNearTheLimitComeBackByIdOrder) {
  std::vector<std::string> copies;
  for (int i = 0; i < 30; ++i)
    copies.push_back(add({.content = "copy " + std::to_string(i)}, test::pinned_vector(1.0)));
  std::sort(copies.begin(), copies.end());
  auto svc = service();
  for (int limit : {1, 3, 4}) {
    auto answer = test::run_sync(svc.rank("copy", limit, std::nullopt, test::pinned_vector(1.0)));
    EXPECT_EQ(ids(answer.memories), std::vector<std::string>(copies.begin(), copies.begin() + limit)) << limit;
  }
  auto page = test::run_sync(svc.search("copy", 2, 3, std::nullopt));
  EXPECT_EQ(ids(page.memories), std::vector<std::string>(copies.begin() + 3, copies.begin() + 6));
}

// The ranking a caller drives itself (it trimmed and embedded the query, and records the accesses
// after its answer): the model is never asked and nothing is touched; without an embedding the
// keywords answer at once.
TEST_F(QueryServiceTest, RankNeitherEmbedsNorTouches) {
  std::string close = add({.content = "Billing uses Postgres", .similarity = 0.95});
  std::string far = add({.content = "Release notes live in CHANGES.md", .similarity = 0.1});
  auto svc = service();
  struct Case {
    const char* name;
    std::optional<std::vector<float>> embedding;
    const char* mode;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"embedded", test::pinned_vector(1.0), "semantic", {close, far}},
      {"embedding failed", std::nullopt, "keyword", {close}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecallResponse answer = test::run_sync(svc.rank("billing postgres", 5, std::nullopt, c.embedding));
    EXPECT_EQ(answer.retrieval_mode, c.mode);
    EXPECT_EQ(ids(answer.memories), c.expected);
  }
  EXPECT_EQ(embed_calls, 0);
  EXPECT_EQ(stored(close).access_count, 0);
  EXPECT_EQ(stored(far).access_count, 0);
}

TEST_F(QueryServiceTest, BlankQueryListsRecentMemoriesWithoutTouching) {
  std::string important = add({.content = "important", .importance = 0.9});
  add({.content = "minor", .importance = 0.1});
  add({.content = "medium", .importance = 0.5});
  auto svc = service();
  RecallResponse answer = test::run_sync(svc.recall(" \n\t ", 2, std::nullopt));
  EXPECT_EQ(answer.retrieval_mode, "semantic");
  EXPECT_EQ(answer.query_ms, 0);
  EXPECT_EQ(answer.total, 2);  // what the store gave
  ASSERT_EQ(answer.memories.size(), 2u);
  EXPECT_EQ(answer.memories[0].id, important);
  EXPECT_EQ(answer.memories[0].similarity, 0.0);
  EXPECT_EQ(embed_calls, 0);
  EXPECT_TRUE(stores.vector_store->memory_search_limits.empty());
  EXPECT_EQ(stored(important).access_count, 0);
}

TEST_F(QueryServiceTest, ArchivedMemoriesStayOutEvenWhenTheIndexLags) {
  std::string live = add({.content = "live", .similarity = 0.7});
  std::string archived = add({.content = "archived", .similarity = 0.9});
  ASSERT_TRUE(test::run_sync(stores.memory_store->archive_memory(archived, format_offset(NOW))));
  stores.vector_store->drop_memory_filter = true;
  auto svc = service();

  RecallResponse answer = test::run_sync(svc.recall("q", 5, std::nullopt));
  EXPECT_EQ(ids(answer.memories), (std::vector<std::string>{live}));
  EXPECT_EQ(answer.total, 1);

  MemoryFilterModel with_archived;
  with_archived.include_archived = true;
  answer = test::run_sync(svc.recall("q", 5, with_archived));
  EXPECT_EQ(ids(answer.memories), (std::vector<std::string>{archived, live}));
  EXPECT_EQ(stores.vector_store->memory_search_filters.back(), std::nullopt);
}

TEST_F(QueryServiceTest, ClientErrorFallsBackToKeywordSearch) {
  std::string hit = add({.content = "The API gateway was down", .similarity = 0.1});
  std::string other_hit = add({.content = "Hours of logs", .similarity = 0.2});
  std::string miss = add({.content = "unrelated note", .similarity = 0.99});
  embed_error = std::make_exception_ptr(TollvexClientError("Agent Tollvex is not running"));
  auto svc = service();
  test::LogCapture log;

  RecallResponse answer = test::run_sync(svc.recall("the API was down for hours", 5, std::nullopt));
  EXPECT_EQ(answer.retrieval_mode, "keyword");
  auto found = ids(answer.memories);
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected{hit, other_hit};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  for (const auto& m : answer.memories) EXPECT_EQ(m.similarity, 0.0);
  EXPECT_EQ(answer.total, 2);
  EXPECT_EQ(stored(hit).access_count, 1);
  EXPECT_EQ(stored(miss).access_count, 0);
  EXPECT_TRUE(log.contains("Semantic recall unavailable; falling back to keyword search"));
  EXPECT_TRUE(log.contains("Agent Tollvex is not running"));

  // Only short or stop words: the recent list instead.
  answer = test::run_sync(svc.recall("the was it", 5, std::nullopt));
  EXPECT_EQ(answer.retrieval_mode, "keyword");
  EXPECT_EQ(answer.memories.size(), 3u);
}

std::exception_ptr nested(std::exception_ptr cause, const std::string& outer) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error(outer));
    } catch (...) {
      return std::current_exception();
    }
  }
}

TEST_F(QueryServiceTest, NestedTimeoutFallsBackOtherVectorErrorsFail) {
  add({.content = "vector search degraded", .similarity = 0.5});
  auto svc = service();
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool falls_back;
  };
  const std::vector<Case> cases = {
      {"nested read time-out",
       nested(std::make_exception_ptr(HttpClientError(HttpErrorKind::read_timeout, "timed out")),
              "vector search failed"),
       true},
      {"doubly nested system time-out",
       nested(nested(std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::timed_out))), "inner"),
              "outer"),
       true},
      {"plain error", std::make_exception_ptr(std::runtime_error("index corrupt")), false},
      {"nested non-time-out",
       nested(std::make_exception_ptr(HttpClientError(HttpErrorKind::connect, "refused")), "outer"), false},
  };
  for (const Case& c : cases) {
    stores.vector_store->memory_search_error = c.error;
    if (c.falls_back) {
      RecallResponse answer = test::run_sync(svc.recall("vector degraded", 5, std::nullopt));
      EXPECT_EQ(answer.retrieval_mode, "keyword") << c.name;
      EXPECT_EQ(answer.memories.size(), 1u) << c.name;
    } else {
      EXPECT_THROW(test::run_sync(svc.recall("vector degraded", 5, std::nullopt)), std::runtime_error) << c.name;
    }
  }
}

TEST_F(QueryServiceTest, StandinStoppedFallsBackToKeywordSearch) {
  test::ModelStandin standin;
  auto settings = std::make_shared<MneraEngineSettings>(*stores.settings);
  settings->tollvex_endpoint_file = standin.endpoint_file();
  auto client = std::make_shared<TollvexClient>(settings);
  EmbedTextFn embed = [client](std::string text) { return client->embed(std::move(text)); };

  std::vector<std::string> contents = {"Postgres runs the billing database", "The frontend uses React with Vite",
                                       "Billing invoices are emailed nightly"};
  std::map<std::string, std::string> id_of;
  for (const auto& content : contents) {
    id_of[content] = add({.content = content}, test::run_sync(client->embed(content)));
  }
  auto svc = service(embed);

  RecallResponse answer = test::run_sync(svc.recall("which database does billing use", 3, std::nullopt));
  EXPECT_EQ(answer.retrieval_mode, "semantic");
  ASSERT_EQ(answer.memories.size(), 3u);
  EXPECT_EQ(answer.memories[0].id, id_of[contents[0]]);
  EXPECT_GT(answer.memories[0].similarity, 0.5);

  standin.stop();
  answer = test::run_sync(svc.recall("billing invoices", 3, std::nullopt));
  EXPECT_EQ(answer.retrieval_mode, "keyword");
  std::set<std::string> found;
  for (const auto& m : answer.memories) found.insert(m.id);
  EXPECT_EQ(found, (std::set<std::string>{id_of[contents[0]], id_of[contents[2]]}));
}

TEST_F(QueryServiceTest, SearchPagesThroughOneRecall) {
  std::vector<std::string> by_rank;
  for (int i = 0; i < 40; ++i) {
    by_rank.push_back(add({.content = "memory " + std::to_string(i), .similarity = 0.99 - 0.02 * i}));
  }
  auto svc = service();
  SearchResponse page = test::run_sync(svc.search("q", 2, 20, std::nullopt));
  EXPECT_EQ(stores.vector_store->memory_search_limits, (std::vector<int>{205}));  // 41 x 5
  EXPECT_FALSE(page.has_more);
  EXPECT_EQ(page.total, 40);
  EXPECT_EQ(page.page, 2);
  EXPECT_EQ(page.page_size, 20);
  EXPECT_EQ(page.retrieval_mode, "semantic");
  EXPECT_EQ(ids(page.memories), std::vector<std::string>(by_rank.begin() + 20, by_rank.end()));
  for (const auto& id : by_rank) EXPECT_EQ(stored(id).access_count, 1);  // earlier page touched too

  by_rank.push_back(add({.content = "one more", .similarity = 0.1}));
  page = test::run_sync(svc.search("q", 2, 20, std::nullopt));
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.total, 41);
  EXPECT_EQ(page.memories.size(), 20u);

  page = test::run_sync(svc.search("q", 4, 20, std::nullopt));
  EXPECT_TRUE(page.memories.empty());
  EXPECT_FALSE(page.has_more);

  // A page far beyond any result neither overflows nor fails.
  page = test::run_sync(svc.search("q", 200000000, 50, std::nullopt));
  EXPECT_TRUE(page.memories.empty());
}

TEST_F(QueryServiceTest, TagsAreAnyOfSemanticallyAndAllOfByKeyword) {
  std::string a = add({.content = "tagged alpha", .similarity = 0.9, .tags = {"A"}});
  std::string b = add({.content = "tagged beta", .similarity = 0.8, .tags = {"B"}});
  std::string ab = add({.content = "tagged both", .similarity = 0.7, .tags = {"A", "B"}});
  add({.content = "tagged none", .similarity = 0.95});
  MemoryFilterModel filter;
  filter.tags = {"A", "B"};
  auto svc = service();

  RecallResponse semantic = test::run_sync(svc.recall("tagged", 10, filter));
  EXPECT_EQ(semantic.retrieval_mode, "semantic");
  EXPECT_EQ(ids(semantic.memories), (std::vector<std::string>{a, b, ab}));

  embed_error = std::make_exception_ptr(TollvexClientError("down"));
  RecallResponse keyword = test::run_sync(svc.recall("tagged", 10, filter));
  EXPECT_EQ(keyword.retrieval_mode, "keyword");
  EXPECT_EQ(ids(keyword.memories), (std::vector<std::string>{ab}));
}

TEST_F(QueryServiceTest, FilterReachesTheVectorStore) {
  std::string wanted = add({.content = "project memory", .similarity = 0.6, .project = "p-one"});
  add({.content = "other project", .similarity = 0.9, .project = "p-two"});
  MemoryFilterModel filter;
  filter.project_id = "p-one";
  filter.min_importance = 0.0;
  auto svc = service();
  RecallResponse answer = test::run_sync(svc.recall("memory", 5, filter));
  EXPECT_EQ(ids(answer.memories), (std::vector<std::string>{wanted}));
  EXPECT_EQ(conditions_json(stores.vector_store->memory_search_filters.back()),
            conditions_json(build_memory_filter(filter, false)));
}

}  // namespace
}  // namespace mnera
