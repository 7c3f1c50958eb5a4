// POST /api/v1/recall and POST /api/v1/search against the real engine with the stand-in: scope
// caps, shares, the semantic cache, keyword fallback and the character budget.
#include <set>

#include "api/routes/routes_fixture.h"
#include "common/ids.h"

namespace mnera::test {
namespace {

constexpr const char* DEFAULT_PROJECT = "00000000-0000-4000-a000-000000000001";

class RecallRoute : public EngineRoutesTest {
 protected:
  // Stores `n` short memories in the project; returns its id.
  std::string fill(const std::string& project, int n, const std::string& topic = "release checklist") {
    std::string project_id;
    for (int i = 0; i < n; ++i) {
      json answer = remember(topic + " item " + std::to_string(i) + " for " + project, "fact", {{"project", project}});
      project_id = memory(answer["id"])["project_id"];
    }
    return project_id;
  }
  std::string project_of_memory(const json& answer) { return memory(answer["id"])["project_id"]; }
  json cache_stats() { return get_ok("/api/v1/cache/stats"); }
};

TEST_F(RecallRoute, GlobalRecallIsCappedAtTwentyProjectRecallIsNot) {
  std::string project_id = fill("capped", 25);
  json global = recall({{"query", "release checklist item"}, {"limit", 50}});
  EXPECT_EQ(global["memories"].size(), 20u);
  json scoped = recall({{"query", "release checklist item"}, {"limit", 50}, {"filter", {{"project_id", project_id}}}});
  EXPECT_EQ(scoped["memories"].size(), 25u);
  EXPECT_EQ(scoped["total"], 25);
  json small = recall({{"query", "release checklist item"}, {"limit", 3}, {"filter", {{"project_id", project_id}}}});
  EXPECT_EQ(small["memories"].size(), 3u);
  EXPECT_EQ(small["retrieval_mode"], "semantic");
}

TEST_F(RecallRoute, LeanAndDebugAnswersHaveTheirMembers) {
  remember("The cache lives in Redis", "decision", {{"tags", {"infra"}}});
  json lean = recall({{"query", "where does the cache live"}});
  ASSERT_EQ(lean["memories"].size(), 1u);
  EXPECT_EQ(lean["memories"][0], json({{"content", "The cache lives in Redis"},
                                       {"memory_type", "decision"},
                                       {"importance", 0.5},
                                       {"tags", {"infra"}},
                                       {"project_id", DEFAULT_PROJECT},
                                       {"estimated_tokens", 6}}));
  for (const char* key : {"total", "query_ms", "truncated", "deferred", "retrieval_mode"})
    EXPECT_TRUE(lean.contains(key)) << key;

  // A filter beyond the project skips the semantic cache, whose hits are always lean.
  json debug = recall({{"query", "where does the cache live now"}, {"filter", {{"memory_type", "decision"}}}}, {},
                      "?debug=true");
  ASSERT_EQ(debug["memories"].size(), 1u);
  EXPECT_TRUE(debug["memories"][0].contains("similarity"));
  EXPECT_TRUE(debug["memories"][0].contains("score"));
  EXPECT_TRUE(debug["memories"][0].contains("id"));
  EXPECT_EQ(post("/api/v1/recall?debug=perhaps", {{"query", "x"}}).status, 422);
}

TEST_F(RecallRoute, SharedMemoryComesFirstOnceAndOnlyOnce) {
  json shared = remember("Rotate the signing keys every quarter", "decision", {{"project", "security"}});
  fill("work", 3, "sprint planning");
  std::string work_id = memory(remember("sprint planning notes", "fact", {{"project", "work"}})["id"])["project_id"];
  json share =
      post_ok("/api/v1/share", {{"memory_id", shared["id"]}, {"target_agents", {"agent-b"}}}, agent("agent-a"));
  EXPECT_EQ(share, json({{"success", true}, {"shared_with", {"agent-b"}}}));

  json body = {{"query", "sprint planning"}, {"filter", {{"project_id", work_id}}}};
  json first = recall(body, agent("agent-b"));
  ASSERT_FALSE(first["memories"].empty());
  EXPECT_EQ(first["memories"][0]["content"], "Rotate the signing keys every quarter");
  EXPECT_EQ(first["total"], 4);  // shared memories are not counted
  json second = recall(body, agent("agent-b"));
  for (const auto& m : second["memories"]) EXPECT_NE(m["content"], "Rotate the signing keys every quarter");
  // Another agent never sees it.
  json other = recall({{"query", "signing keys"}, {"filter", {{"project_id", work_id}}}}, agent("agent-c"));
  for (const auto& m : other["memories"]) EXPECT_NE(m["content"], "Rotate the signing keys every quarter");
}

TEST_F(RecallRoute, SharedMemoryAlsoRecalledIsListedOnce) {
  json shared = remember("Code review needs two approvals", "decision");
  post_ok("/api/v1/share", {{"memory_id", shared["id"]}, {"target_agents", {"agent-b"}}});
  json answer = recall({{"query", "code review approvals"}}, agent("agent-b"), "?debug=true");
  int seen = 0;
  for (const auto& m : answer["memories"]) seen += m["content"] == "Code review needs two approvals";
  EXPECT_EQ(seen, 1);
}

TEST_F(RecallRoute, ShareToAllActiveAgentsReachesThemByName) {
  post_ok("/api/v1/agents/heartbeat", {{"id", "agent-c"}, {"agent_type", "claude"}, {"display_name", "C"}}, {}, 204);
  json shared = remember("The on-call rota is in the wiki", "fact", {{"project", "ops"}});
  json share = post_ok("/api/v1/share", {{"memory_id", shared["id"]}});
  EXPECT_EQ(share["shared_with"], json({uuid5_dns("agent-c")}));

  std::string other = memory(remember("unrelated note", "fact", {{"project", "elsewhere"}})["id"])["project_id"];
  json first = recall({{"query", "anything"}, {"filter", {{"project_id", other}}}}, agent("agent-c"));
  ASSERT_FALSE(first["memories"].empty());
  EXPECT_EQ(first["memories"][0]["content"], "The on-call rota is in the wiki");
  json second = recall({{"query", "anything"}, {"filter", {{"project_id", other}}}}, agent("agent-c"));
  for (const auto& m : second["memories"]) EXPECT_NE(m["content"], "The on-call rota is in the wiki");
}

TEST_F(RecallRoute, RepeatedRecallIsACacheHit) {
  std::string project_id = fill("cached", 3, "database migration");
  WsClient ws(port());
  json body = {{"query", "database migration steps"}, {"filter", {{"project_id", project_id}}}};
  json first = recall(body);
  auto miss = next_event(ws, "cache_check");
  ASSERT_TRUE(miss);
  EXPECT_EQ((*miss)["payload"]["hit"], false);

  json second = recall(body);
  auto hit = next_event(ws, "cache_check");
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["payload"]["hit"], true);
  EXPECT_GE((*hit)["payload"]["similarity"].get<double>(), 0.99);
  EXPECT_EQ(second["query_ms"], 0);
  EXPECT_EQ(second["deferred"], json::array());
  EXPECT_EQ(second["retrieval_mode"], "semantic");
  EXPECT_EQ(second["memories"], first["memories"]);
  EXPECT_EQ(cache_stats()["hit_count"], 1);

  // A write drops every cached answer.
  remember("database migration runs at night", "fact", {{"project", "cached"}});
  recall(body);
  auto after_write = next_event(ws, "cache_check");
  ASSERT_TRUE(after_write);
  EXPECT_EQ((*after_write)["payload"]["hit"], false);
}

TEST_F(RecallRoute, AccessesAreCountedOncePerRecallAndNotForACacheHit) {
  json stored = remember("Feature flags live in the flags service", "fact", {{"project", "flags"}});
  json body = {{"query", "Feature flags live in the flags service"},
               {"filter", {{"project_id", memory(stored["id"])["project_id"]}}}};
  json first = recall(body, {}, "?debug=true");
  ASSERT_EQ(first["memories"].size(), 1u);
  json after_first = memory(stored["id"]);
  EXPECT_EQ(after_first["access_count"], 1);
  EXPECT_FALSE(after_first["last_accessed_at"].is_null());

  json hit = recall(body);
  EXPECT_EQ(hit["query_ms"], 0);
  EXPECT_EQ(memory(stored["id"])["access_count"], 1);
  EXPECT_EQ(cache_stats()["hit_count"], 1);
  EXPECT_EQ(cache_stats()["miss_count"], 1);
}

TEST_F(RecallRoute, CacheHitPutsNewSharesInFront) {
  std::string project_id = fill("cached", 2, "incident review");
  json shared = remember("Postmortems are blameless", "pattern", {{"project", "culture"}});
  json body = {{"query", "incident review"}, {"filter", {{"project_id", project_id}}}};
  recall(body);
  post_ok("/api/v1/share", {{"memory_id", shared["id"]}, {"target_agents", {"agent-b"}}});
  json hit = recall(body, agent("agent-b"));
  EXPECT_EQ(hit["query_ms"], 0);
  ASSERT_FALSE(hit["memories"].empty());
  EXPECT_EQ(hit["memories"][0]["content"], "Postmortems are blameless");
  EXPECT_EQ(hit["total"], hit["memories"].size());
}

TEST_F(RecallRoute, FilteredRecallNeverUsesTheCache) {
  remember("Flaky test in the parser suite", "error");
  remember("Parser suite runs in CI", "fact");
  json global = recall({{"query", "parser suite"}});
  EXPECT_EQ(global["memories"].size(), 2u);
  WsClient ws(port());
  json errors_only = recall({{"query", "parser suite"}, {"filter", {{"memory_type", "error"}}}});
  ASSERT_EQ(errors_only["memories"].size(), 1u);
  EXPECT_EQ(errors_only["memories"][0]["memory_type"], "error");
  EXPECT_EQ(cache_stats()["hit_count"], 0);
  EXPECT_EQ(cache_stats()["total_entries"], 1);  // the unfiltered answer only
  // No cache_check for the filtered recall: the next event is that of a later write.
  remember("Parser suite owner is the tools team", "fact");
  auto text = ws.read_text(std::chrono::seconds(60));
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["event_type"], "memory_write");
}

TEST_F(RecallRoute, BlankQueryListsRecentMemoriesWithoutCaching) {
  remember("First recent memory", "fact", {{"importance", 0.9}});
  remember("Second recent memory", "fact", {{"importance", 0.3}});
  json answer = recall({{"query", "   "}});
  ASSERT_EQ(answer["memories"].size(), 2u);
  EXPECT_EQ(answer["memories"][0]["content"], "First recent memory");
  EXPECT_EQ(cache_stats()["total_entries"], 0);
}

TEST_F(RecallRoute, ModelServiceDownFallsBackToKeywords) {
  remember("Kubernetes manifests live in deploy/k8s", "fact");
  remember("The frontend uses React", "fact");
  standin().stop();
  json answer = recall({{"query", "where are the kubernetes manifests"}});
  EXPECT_EQ(answer["retrieval_mode"], "keyword");
  ASSERT_EQ(answer["memories"].size(), 1u);
  EXPECT_EQ(answer["memories"][0]["content"], "Kubernetes manifests live in deploy/k8s");
  EXPECT_EQ(cache_stats()["total_entries"], 0);
}

TEST_F(RecallRoute, AFailedQueryEmbeddingIsNotTriedAgain) {
  remember("Kubernetes manifests live in deploy/k8s", "fact");
  standin().reset();
  standin().inject({{"route", "embed"}, {"status", 503}, {"body", {{"error", "busy"}}}, {"count", 5}});
  json answer = recall({{"query", "where are the kubernetes manifests"}});
  EXPECT_EQ(answer["retrieval_mode"], "keyword");
  ASSERT_EQ(answer["memories"].size(), 1u);
  int embeds = 0;
  for (const auto& request : standin().requests()) embeds += request["path"] == "/api/v1/mnera/embed" ? 1 : 0;
  // A slow model would make the recall wait twice; one failed call sends it to keywords.
  EXPECT_EQ(embeds, 1);
}

TEST_F(RecallRoute, BudgetCutsAndDefersProjectMemories) {
  const std::string big_a(5000, 'a'), big_b(5000, 'b'), big_c(3000, 'c');
  std::string project_id;
  for (const std::string* content : {&big_a, &big_b, &big_c}) {
    project_id = project_of_memory(remember("budget " + *content, "fact", {{"project", "budget"}}));
  }
  json scoped = recall({{"query", "budget"}, {"filter", {{"project_id", project_id}}}}, {}, "?debug=true");
  ASSERT_EQ(scoped["memories"].size(), 2u);
  EXPECT_EQ(scoped["truncated"], true);
  ASSERT_EQ(scoped["deferred"].size(), 1u);
  std::string dropped_id;
  json listed = get_ok("/api/v1/memories?project_id=" + project_id);
  std::set<std::string> kept;
  for (const auto& m : scoped["memories"]) kept.insert(m["id"]);
  for (const auto& m : listed["memories"]) {
    if (!kept.contains(m["id"])) dropped_id = m["id"];
  }
  EXPECT_EQ(scoped["deferred"][0]["memory_uri"], "mnera://memory/" + dropped_id);
  EXPECT_GT(scoped["deferred"][0]["token_estimate"].get<int>(), 700);

  json global = recall({{"query", "budget"}});
  EXPECT_EQ(global["truncated"], true);
  EXPECT_EQ(global["deferred"], json::array());
}

TEST_F(RecallRoute, OversizedFirstMemoryIsCut) {
  remember(std::string(12001, 'z'), "fact");
  json answer = recall({{"query", "zzz"}});
  ASSERT_EQ(answer["memories"].size(), 1u);
  std::string content = answer["memories"][0]["content"];
  EXPECT_EQ(content, std::string(11999, 'z') + "\u2026");
  EXPECT_EQ(answer["truncated"], true);
}

class SearchRoute : public RecallRoute {};

TEST_F(SearchRoute, PagesAndCapsUnscopedPageSize) {
  std::string project_id = fill("paged", 25, "search paging");
  json unscoped = post_ok("/api/v1/search", {{"query", "search paging"}, {"page_size", 50}});
  EXPECT_EQ(unscoped["page_size"], 20);
  EXPECT_EQ(unscoped["memories"].size(), 20u);
  EXPECT_EQ(unscoped["has_more"], true);

  json filter = {{"project_id", project_id}};
  json page1 = post_ok("/api/v1/search", {{"query", "search paging"}, {"page_size", 10}, {"filter", filter}});
  json page3 =
      post_ok("/api/v1/search", {{"query", "search paging"}, {"page", 3}, {"page_size", 10}, {"filter", filter}});
  EXPECT_EQ(page1["memories"].size(), 10u);
  EXPECT_EQ(page1["has_more"], true);
  EXPECT_EQ(page3["memories"].size(), 5u);
  EXPECT_EQ(page3["has_more"], false);
  EXPECT_EQ(page3["page"], 3);
  for (const char* key : {"total", "truncated", "deferred", "retrieval_mode"}) EXPECT_TRUE(page3.contains(key)) << key;
  json whole = post_ok("/api/v1/search", {{"query", "search paging"}, {"page_size", 50}, {"filter", filter}});
  EXPECT_EQ(whole["memories"].size(), 25u);
}

TEST_F(SearchRoute, BudgetDefersOnlyForAProject) {
  std::string project_id;
  for (char c : {'x', 'y', 'z'}) {
    project_id = project_of_memory(remember("paging budget " + std::string(5000, c), "fact", {{"project", "sb"}}));
  }
  json scoped = post_ok("/api/v1/search", {{"query", "paging budget"}, {"filter", {{"project_id", project_id}}}});
  EXPECT_EQ(scoped["memories"].size(), 2u);
  EXPECT_EQ(scoped["truncated"], true);
  EXPECT_EQ(scoped["deferred"].size(), 1u);
  json unscoped = post_ok("/api/v1/search", {{"query", "paging budget"}});
  EXPECT_EQ(unscoped["truncated"], true);
  EXPECT_EQ(unscoped["deferred"], json::array());
}

}  // namespace
}  // namespace mnera::test
