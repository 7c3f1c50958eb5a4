// The prune, batch and reasoning routes on the real engine with the local-model stand-in.
#include <set>

#include "api/routes/routes_fixture.h"

namespace mnera::test {
namespace {

class CorpusRoutes : public EngineRoutesTest {
 protected:
  // POST without any body.
  HttpReply post_empty(const std::string& target) { return http_call(port(), "POST", target); }

  std::string project_of(const std::string& id) { return memory(id)["project_id"]; }
  json recall_contents(const std::string& query, const std::string& project_id) {
    return contents_of(recall({{"query", query}, {"filter", {{"project_id", project_id}}}})["memories"]);
  }
  // The prompts of the generate calls that the stand-in received, oldest first.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const auto& request : standin().requests()) {
      if (request["path"] == "/api/v1/mnera/generate") out.push_back(request["body"]["prompt"]);
    }
    return out;
  }
};

TEST_F(CorpusRoutes, BoundsAnswer422AndEmptyBodiesTakeTheDefaults) {
  struct Case {
    const char* target;
    json body;
    const char* member;  // the failing member, or "" when the body is accepted
  } cases[] = {
      {"/api/v1/memories/prune", {{"min_age_days", 0}}, "min_age_days"},
      {"/api/v1/memories/prune", {{"min_importance", -0.1}}, "min_importance"},
      {"/api/v1/memories/prune", {{"max_importance", 1.5}}, "max_importance"},
      {"/api/v1/memories/prune", {{"max_access_count", -1}}, "max_access_count"},
      {"/api/v1/memories/prune", {{"dedup_threshold", 0.49}}, "dedup_threshold"},
      {"/api/v1/memories/prune", {{"dedup_threshold", 1.01}}, "dedup_threshold"},
      {"/api/v1/memories/prune", {{"include_tags", "agent-stack"}}, "include_tags"},
      {"/api/v1/memories/prune",
       {{"dry_run", true},
        {"min_age_days", 1},
        {"dedup_threshold", 0.5},
        {"max_access_count", 0},
        {"min_importance", 1.0},
        {"max_importance", 1.0}},
       ""},
      {"/api/v1/memories/prune/auto", {{"dry_run", "maybe"}}, "dry_run"},
      {"/api/v1/memories/archive-batch", json::object(), "ids"},
      {"/api/v1/memories/delete-batch", {{"ids", {1, 2}}}, "ids"},
      {"/api/v1/reasoning/synthesize", {{"limit", 4}}, "limit"},
      {"/api/v1/reasoning/patterns", {{"limit", 201}}, "limit"},
      {"/api/v1/reasoning/contradictions", {{"limit", "many"}}, "limit"},
      {"/api/v1/reasoning/synthesize", {{"limit", 5}}, ""},
      {"/api/v1/reasoning/contradictions", {{"limit", 200}}, ""},
  };
  for (const auto& c : cases) {
    HttpReply reply = post(c.target, c.body);
    std::string where = std::string(c.target) + " " + c.body.dump();
    if (*c.member == '\0') {
      EXPECT_EQ(reply.status, 200) << where << " " << reply.body;
      continue;
    }
    ASSERT_EQ(reply.status, 422) << where << " " << reply.body;
    EXPECT_EQ(reply.json()["detail"][0]["loc"][0], "body") << where;
    EXPECT_EQ(reply.json()["detail"][0]["loc"][1], c.member) << where;
  }

  EXPECT_EQ(post_empty("/api/v1/memories/prune").ordered_json(),
            nlohmann::ordered_json::parse(R"({"dry_run": false, "archived_stale_count": 0, "archived_dupes_count": 0,
              "archived_stale_ids": [], "archived_dupes_ids": [], "stale_previews": [], "dupe_previews": []})"));
  EXPECT_EQ(post_empty("/api/v1/memories/prune/auto").json()["dry_run"], false);
  EXPECT_EQ(post_empty("/api/v1/reasoning/synthesize").ordered_json(),
            nlohmann::ordered_json::parse(R"({"insight": null, "source_count": 0, "memory_id": null})"));
  EXPECT_EQ(post_empty("/api/v1/reasoning/patterns").json()["summary"],
            "No memories available for pattern extraction.");
  EXPECT_EQ(post_empty("/api/v1/reasoning/contradictions").ordered_json(),
            nlohmann::ordered_json::parse(R"({"contradictions": [], "memories_analyzed": 0})"));
  EXPECT_EQ(post_empty("/api/v1/memories/archive-batch").status, 422);
}

TEST_F(CorpusRoutes, PruneArchivesNearDuplicatesOfItsProjectAndDropsCachedRecalls) {
  std::string keep = remember("Use pnpm for installs", "fact", {{"project", "web"}, {"importance", 0.9}})["id"];
  std::string drop = remember("use pnpm, for installs!", "fact", {{"project", "web"}, {"importance", 0.3}})["id"];
  std::string other = remember("USE PNPM FOR INSTALLS.", "fact", {{"project", "api"}, {"importance", 0.2}})["id"];
  const std::string web = project_of(keep);

  json dry = post_ok("/api/v1/memories/prune", {{"project_id", web}, {"dry_run", true}});
  EXPECT_EQ(dry["archived_dupes_ids"], json::array({drop}));
  ASSERT_EQ(dry["dupe_previews"].size(), 1u);
  EXPECT_EQ(dry["dupe_previews"][0]["keep_id"], keep);
  EXPECT_EQ(dry["dupe_previews"][0]["similarity"], 1.0);
  EXPECT_EQ(memory(drop)["is_archived"], false);

  // A cached recall answer names the duplicate until the prune archives it.
  json before = recall_contents("pnpm installs", web);
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(recall_contents("pnpm installs", web), before);

  json real = post_ok("/api/v1/memories/prune", {{"project_id", web}});
  EXPECT_EQ(real["archived_dupes_ids"], json::array({drop}));
  EXPECT_EQ(real["archived_stale_count"], 0);  // everything is new
  EXPECT_EQ(memory(drop)["is_archived"], true);
  EXPECT_EQ(memory(keep)["is_archived"], false);
  EXPECT_EQ(memory(other)["is_archived"], false);  // another project is never touched
  EXPECT_EQ(recall_contents("pnpm installs", web), json::array({"Use pnpm for installs"}));

  // Without a project the remaining pair across projects is found, the archived one is not.
  json global = post_ok("/api/v1/memories/prune", {{"dry_run", true}});
  EXPECT_EQ(global["archived_dupes_ids"], json::array({other}));
  // The automatic profile only looks at "agent-stack" memories (none are old enough here).
  json automatic = post_ok("/api/v1/memories/prune/auto", {{"dry_run", true}});
  EXPECT_EQ(automatic["archived_stale_ids"], json::array());
}

TEST_F(CorpusRoutes, BatchRoutesSkipUnknownIdsAndDropCachedRecalls) {
  std::string a = remember("Release notes live in CHANGES.md", "fact", {{"project", "docs"}})["id"];
  std::string b = remember("Release tags are signed", "fact", {{"project", "docs"}})["id"];
  const std::string docs = project_of(a);
  EXPECT_EQ(recall_contents("release", docs).size(), 2u);  // cached from here on

  json archived = post_ok("/api/v1/memories/archive-batch", {{"ids", {a, "no-such-memory", a}}});
  EXPECT_EQ(archived, json({{"archived_count", 2}, {"archived_ids", {a, a}}}));
  EXPECT_EQ(memory(a)["is_archived"], true);
  EXPECT_EQ(recall_contents("release", docs), json::array({"Release tags are signed"}));

  json deleted = post_ok("/api/v1/memories/delete-batch", {{"ids", {"no-such-memory", b, b}}});
  EXPECT_EQ(deleted, json({{"deleted_count", 1}, {"deleted_ids", {b}}}));
  EXPECT_EQ(post_ok("/api/v1/get", {{"memory_id", b}, {"include_archived", true}})["found"], false);
  EXPECT_EQ(recall_contents("release", docs), json::array());

  EXPECT_EQ(post_ok("/api/v1/memories/archive-batch", {{"ids", json::array()}}),
            json({{"archived_count", 0}, {"archived_ids", json::array()}}));
  EXPECT_EQ(post_ok("/api/v1/memories/delete-batch", {{"ids", {"no-such-memory"}}}),
            json({{"deleted_count", 0}, {"deleted_ids", json::array()}}));
}

TEST_F(CorpusRoutes, ReasoningRoutesAskTheModelWithTheBodysLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(remember("Build step " + std::to_string(i) + " takes " + std::to_string(10 + i) + " minutes", "fact",
                           {{"project", "ci"}, {"importance", 0.9 - i * 0.1}})["id"]);
  }
  const std::string ci = project_of(ids[0]);

  json synthesis = post_ok("/api/v1/reasoning/synthesize", {{"project_id", ci}, {"limit", 5}});
  EXPECT_EQ(synthesis["insight"], "Main lesson: Build step 0 takes 10 minutes");
  EXPECT_EQ(synthesis["source_count"], 5);
  json stored = memory(synthesis["memory_id"]);
  EXPECT_EQ(stored["project_id"], ci);
  EXPECT_EQ(stored["source_agent"], "mnera-reasoning");
  EXPECT_EQ(stored["embedding_id"], nullptr);
  std::string prompt = prompts().back();
  EXPECT_NE(prompt.find("- [fact] Build step 4"), std::string::npos);
  EXPECT_EQ(prompt.find("- [fact] Build step 5"), std::string::npos) << "limit 5 lists five memories";

  json patterns = post_ok("/api/v1/reasoning/patterns", {{"project_id", ci}});
  EXPECT_EQ(patterns["summary"], "The records fall into 1 recurring kinds.");
  EXPECT_EQ(patterns["patterns"], json::array({"Recurring fact records (7)"}));
  EXPECT_EQ(memory(patterns["memory_id"])["tags"],
            json::array({"agent-stack", "auto-patterns", "reasoning", "tollvex-execution"}));

  std::string a = remember("The deploy timeout is 30 seconds", "fact", {{"project", "ops"}})["id"];
  std::string b = remember("The deploy timeout is not 30 seconds", "fact", {{"project", "ops"}})["id"];
  json contradictions = post_ok("/api/v1/reasoning/contradictions", {{"project_id", project_of(a)}});
  EXPECT_EQ(contradictions["memories_analyzed"], 2);
  ASSERT_EQ(contradictions["contradictions"].size(), 1u);
  json pair = contradictions["contradictions"][0]["memory_ids"];
  EXPECT_EQ(std::set<std::string>({pair[0], pair[1]}), std::set<std::string>({a, b}));
  EXPECT_EQ(contradictions["contradictions"][0]["confidence"], 0.8);

  // A model that answers malformed JSON or fails gives the fallbacks, never an error.
  standin().add_rules(json::array({{{"contains", "recurring patterns"}, {"answer", "Builds are slow"}}}));
  json plain = post_ok("/api/v1/reasoning/patterns", {{"project_id", ci}});
  EXPECT_EQ(plain["patterns"], json::array());
  EXPECT_EQ(plain["summary"], "Builds are slow");
  EXPECT_EQ(memory(plain["memory_id"])["content"], "Execution patterns: Builds are slow");

  standin().inject({{"route", "generate"}, {"status", 500}, {"body", {{"error", "boom"}}}, {"count", 3}});
  EXPECT_EQ(post_ok("/api/v1/reasoning/synthesize", {{"project_id", ci}})["insight"], nullptr);
  EXPECT_EQ(post_ok("/api/v1/reasoning/patterns", {{"project_id", ci}})["summary"],
            "Pattern extraction unavailable right now.");
  EXPECT_EQ(post_ok("/api/v1/reasoning/contradictions", {{"project_id", ci}})["contradictions"], json::array());
}

}  // namespace
}  // namespace mnera::test
