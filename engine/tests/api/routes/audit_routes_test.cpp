// The audit routes against the real engine with the local-model stand-in.
#include "api/routes/routes_fixture.h"
#include "common/ids.h"
#include "core/models.h"

namespace mnera::test {
namespace {

class AuditRoutes : public EngineRoutesTest {
 protected:
  json audit(json body = {{"scope", "global"}}) { return post_ok("/api/v1/memories/audit", body); }
  static std::vector<std::string> ids_of(const json& findings, const std::string& category) {
    std::vector<std::string> out;
    for (const auto& f : findings) {
      if (f["category"] == category) out.push_back(f["id"]);
    }
    return out;
  }
};

TEST_F(AuditRoutes, AuditHistoryAndOneRun) {
  WsClient ws(port());
  const std::string id = remember("Deploy is blocked by the review")["id"];
  json run = audit();
  EXPECT_EQ(run["scope"], "global");
  EXPECT_EQ(run["project_id"], nullptr);
  EXPECT_EQ(run["memories_analyzed"], 1);
  ASSERT_EQ(ids_of(run["findings"], "staleness"), std::vector<std::string>{"S1"});
  EXPECT_EQ(run["findings"][0], json({{"id", "S1"},
                                      {"category", "staleness"},
                                      {"severity", "low"},
                                      {"confidence", 0.9},
                                      {"memory_ids", {id}},
                                      {"finding", "Contains time-sensitive language: 'blocked by'"},
                                      {"suggested_fix", "Review and archive if the context is no longer current."}}));
  auto event = next_event(ws, "audit_complete");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"],
            json({{"run_id", run["run_id"]}, {"scope", "global"}, {"finding_count", run["findings"].size()}}));

  json history = get_ok("/api/v1/memories/audit/history?scope=global&limit=5");
  ASSERT_EQ(history["runs"].size(), 1u);
  EXPECT_EQ(history["runs"][0]["id"], run["run_id"]);
  EXPECT_EQ(history["runs"][0]["finding_counts"]["staleness"], 1);
  EXPECT_EQ(get_ok("/api/v1/memories/audit/history?scope=project")["runs"], json::array());
  EXPECT_EQ(get("/api/v1/memories/audit/history?limit=0").status, 422);
  EXPECT_EQ(get("/api/v1/memories/audit/history?limit=101").status, 422);

  json again = get_ok("/api/v1/memories/audit/" + run["run_id"].get<std::string>());
  EXPECT_EQ(again["findings"], run["findings"]);
  EXPECT_EQ(again["memories_analyzed"], 1);
  EXPECT_TRUE(again["run_at"].get<std::string>().ends_with("Z"));
  auto missing = get("/api/v1/memories/audit/no-such-run");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body), json({{"detail", "Audit run not found"}}));

  EXPECT_EQ(post("/api/v1/memories/audit", {{"scope", "everything"}}).status, 422);
}

TEST_F(AuditRoutes, ConsolidateRunsAGlobalOrProjectAudit) {
  remember("Ship it today");
  json global = post_ok("/api/v1/consolidate", json::object());
  EXPECT_EQ(global["scope"], "global");
  EXPECT_GE(global["finding_count"], 1);
  json project = post_ok("/api/v1/consolidate", {{"project", "brand-new"}});
  EXPECT_EQ(project["scope"], "project");
  EXPECT_EQ(project["finding_count"], 0);
  json stored = get_ok("/api/v1/memories/audit/" + project["run_id"].get<std::string>());
  EXPECT_EQ(stored["memories_analyzed"], 0);
  EXPECT_NE(stored["project_id"], nullptr);
}

TEST_F(AuditRoutes, SuppressionHidesTheFindingInTheNextRun) {
  remember("Ship it today");
  remember("Merge it tomorrow");
  EXPECT_EQ(ids_of(audit()["findings"], "staleness").size(), 2u);
  json body = {{"finding_fingerprint", "staleness:Contains time-sensitive language: 'today'"},
               {"reason", "fine"},
               {"scope", "global"}};
  EXPECT_EQ(post("/api/v1/memories/audit/suppress", body).status, 204);
  EXPECT_EQ(post("/api/v1/memories/audit/suppress", body).status, 204);  // idempotent
  // The default project's id is the default project, where a global audit reads suppressions.
  body["reason"] = "also fine";
  body["project_id"] = std::string(DEFAULT_PROJECT_ID);
  EXPECT_EQ(post("/api/v1/memories/audit/suppress", body).status, 204);

  json next = audit();
  std::vector<std::string> stale_texts;
  for (const auto& f : next["findings"]) {
    if (f["category"] == "staleness") stale_texts.push_back(f["finding"]);
  }
  EXPECT_EQ(stale_texts, std::vector<std::string>{"Contains time-sensitive language: 'tomorrow'"});
  EXPECT_GE(next["suppressed_count"], 1);
  json listed = get_ok("/api/v1/memories?page_size=100");
  int suppressions = 0;
  for (const auto& m : listed["memories"]) {
    if (m["source_agent"] == "audit-suppress") {
      ++suppressions;
      EXPECT_EQ(m["project_id"], DEFAULT_PROJECT_ID);
      EXPECT_EQ(m["tags"], json::array({"audit_suppression"}));
    }
  }
  EXPECT_EQ(suppressions, 2);
}

TEST_F(AuditRoutes, MergeThenRecallFindsTheMergedMemory) {
  const std::string a = remember("Staging deploys run through the blue pipeline")["id"];
  const std::string b = remember("Blue pipeline staging deploys need a manual approval")["id"];
  json before = recall({{"query", "staging deploys blue pipeline"}});
  ASSERT_FALSE(before["memories"].empty());

  WsClient ws(port());
  json merged = post_ok("/api/v1/memories/audit/merge", {{"memory_ids", {a, b}}, {"scope", "global"}});
  EXPECT_EQ(merged["archived_ids"], json({a, b}));
  const std::string merged_id = merged["merged_id"];
  for (const auto& id : {a, b}) {
    auto event = next_event(ws, "memory_archived");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], json({{"memory_id", id}}));
  }
  json memory_of_merge = memory(merged_id);
  EXPECT_EQ(memory_of_merge["source_agent"], "audit-merge");
  EXPECT_EQ(memory_of_merge["embedding_id"], merged_id);

  // The cached answer from before the merge is gone: recall shows the merged memory only.
  json after = recall({{"query", "staging deploys blue pipeline"}});
  EXPECT_EQ(contents_of(after["memories"]), json::array({memory_of_merge["content"]}));

  auto one = post("/api/v1/memories/audit/merge", {{"memory_ids", {a}}, {"scope", "global"}});
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(json::parse(one.body), json({{"detail", "Need at least two memory IDs"}}));
  auto unknown = post("/api/v1/memories/audit/merge", {{"memory_ids", {"x1", "x2"}}, {"scope", "global"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json::parse(unknown.body), json({{"detail", "Need at least two memories to merge"}}));
}

TEST_F(AuditRoutes, MergeReportsOnlyStoredMemoriesAsArchived) {
  const std::string a = remember("Release notes are written in the changelog")["id"];
  const std::string b = remember("The changelog holds the release notes per version")["id"];
  json ids = json::array();
  for (int i = 0; i < 500; ++i) ids.push_back("00000000-0000-4000-8000-" + std::to_string(100000000000 + i));
  ids.insert(ids.begin() + 250, a);
  ids.push_back(b);
  json merged = post_ok("/api/v1/memories/audit/merge", {{"memory_ids", ids}, {"scope", "global"}});
  EXPECT_EQ(merged["archived_ids"], json({a, b}));
  EXPECT_EQ(memory(a)["is_archived"], true);
  EXPECT_EQ(memory(b)["is_archived"], true);
}

TEST_F(AuditRoutes, ApplyArchivesAndReports) {
  const std::string stale = remember("Ship it today")["id"];
  json run = audit();
  const std::string run_id = run["run_id"];
  WsClient ws(port());
  json applied = post_ok("/api/v1/memories/audit/apply", {{"run_id", run_id}, {"finding_ids", {"S1", "X1"}}});
  EXPECT_EQ(applied["run_id"], run_id);
  EXPECT_EQ(applied["applied"], 1);
  EXPECT_EQ(applied["skipped"], 1);
  EXPECT_EQ(applied["actions"][0], json({{"finding_id", "S1"},
                                         {"action", "archived"},
                                         {"memory_ids", {stale}},
                                         {"detail", "Archived 1 memory(s) (staleness)"}}));
  EXPECT_EQ(applied["actions"][1]["detail"], "Finding ID not found in run");
  auto event = next_event(ws, "memory_archived");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], json({{"memory_id", stale}}));
  EXPECT_EQ(memory(stale)["is_archived"], true);

  auto empty = post("/api/v1/memories/audit/apply", {{"run_id", run_id}, {"finding_ids", json::array()}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(json::parse(empty.body), json({{"detail", "finding_ids must not be empty"}}));
  auto unknown = post("/api/v1/memories/audit/apply", {{"run_id", "nope"}, {"finding_ids", {"S1"}}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body), json({{"detail", "Audit run not found"}}));
}

}  // namespace
}  // namespace mnera::test
