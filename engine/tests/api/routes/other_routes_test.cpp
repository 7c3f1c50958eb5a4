// The smaller memory routes against the real engine with the stand-in: forget, get, heartbeat,
// graph, timeline, share, cache check and stats, listing, resolve and embed.
#include "api/routes/routes_fixture.h"
#include "common/ids.h"

namespace mnera::test {
namespace {

class MemoryRoutes : public EngineRoutesTest {};

TEST_F(MemoryRoutes, ForgetArchivesAndGetHidesArchived) {
  WsClient ws(port());
  json stored = remember("Old build flags");
  const std::string id = stored["id"];

  json unknown = post_ok("/api/v1/forget", {{"memory_id", "no-such-memory"}});
  EXPECT_EQ(unknown, json({{"success", false}, {"archived_id", "no-such-memory"}}));

  EXPECT_EQ(post_ok("/api/v1/forget", {{"memory_id", id}}), json({{"success", true}, {"archived_id", id}}));
  auto event = next_event(ws, "memory_archived");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], json({{"memory_id", id}}));
  EXPECT_EQ(post_ok("/api/v1/forget", {{"memory_id", id}})["success"], true);  // again

  EXPECT_EQ(post_ok("/api/v1/get", {{"memory_id", id}}), json({{"memory", nullptr}, {"found", false}}));
  json with_archived = post_ok("/api/v1/get", {{"memory_id", id}, {"include_archived", true}});
  EXPECT_EQ(with_archived["found"], true);
  EXPECT_EQ(with_archived["memory"]["is_archived"], true);
  EXPECT_EQ(post_ok("/api/v1/get", {{"memory_id", "no-such-memory"}})["found"], false);

  // Archived memories leave recall.
  json answer = recall({{"query", "old build flags"}});
  EXPECT_EQ(answer["memories"], json::array());
}

TEST_F(MemoryRoutes, HeartbeatRegistersAnAgentSeenInTheGraph) {
  WsClient ws(port());
  HttpReply reply =
      post("/api/v1/agents/heartbeat", {{"id", "codex"}, {"agent_type", "cli"}, {"display_name", "Codex"}});
  EXPECT_EQ(reply.status, 204);
  EXPECT_TRUE(reply.body.empty());
  auto event = next_event(ws, "agent_connected");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], json({{"id", "codex"}, {"display_name", "Codex"}}));

  json graph = get_ok("/api/v1/graph");
  ASSERT_EQ(graph["agents"].size(), 1u);
  EXPECT_EQ(graph["agents"][0],
            json({{"id", uuid5_dns("codex")}, {"display_name", "Codex"}, {"agent_type", "cli"}, {"status", "active"}}));
  EXPECT_EQ(post("/api/v1/agents/heartbeat", {{"id", "codex"}}).status, 422);
}

class SupersedingRoutes : public EngineRoutesTest {
  std::map<std::string, std::string> engine_env() const override { return {{"CONFLICT_SIMILARITY_THRESHOLD", "0.5"}}; }
};

TEST_F(SupersedingRoutes, GraphDrawsNodesAndSupersedesEdges) {
  json old_memory = remember("The API timeout is 30 seconds");
  json new_memory = remember("The API timeout is now 60 seconds instead");
  json graph = get_ok("/api/v1/graph");
  // The superseded memory is archived, so only the new one is a node; its edge still names it.
  ASSERT_EQ(graph["nodes"].size(), 1u);
  json node = graph["nodes"][0];
  EXPECT_EQ(node["id"], new_memory["id"]);
  EXPECT_EQ(node["supersedes"], old_memory["id"]);
  for (const char* key :
       {"memory_type", "importance", "source_agent", "project_id", "tags", "access_count", "created_at"}) {
    EXPECT_TRUE(node.contains(key)) << key;
  }
  EXPECT_EQ(
      graph["edges"],
      json::array(
          {{{"source", new_memory["id"]}, {"target", old_memory["id"]}, {"weight", 1.0}, {"type", "supersedes"}}}));
  EXPECT_EQ(graph["agents"], json::array());
}

TEST_F(MemoryRoutes, TimelineCountsTodayAndChecksDays) {
  remember("Timeline entry one");
  remember("Timeline entry two");
  json days = get_ok("/api/v1/memories/timeline");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0]["count"], 2);
  EXPECT_EQ(days[0]["date"].get<std::string>().size(), 10u);
  EXPECT_EQ(get_ok("/api/v1/memories/timeline?days=1").size(), 1u);
  EXPECT_EQ(get_ok("/api/v1/memories/timeline?days=365").size(), 1u);
}

TEST_F(MemoryRoutes, ShareChecksTheMemoryAndPublishes) {
  WsClient ws(port());
  HttpReply missing = post("/api/v1/share", {{"memory_id", "nope"}, {"target_agents", {"a"}}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), json({{"detail", "Memory not found"}}));

  json stored = remember("Shared knowledge");
  // No targets and no active agents: nothing to share with.
  EXPECT_EQ(post_ok("/api/v1/share", {{"memory_id", stored["id"]}}),
            json({{"success", true}, {"shared_with", json::array()}}));
  post_ok("/api/v1/share", {{"memory_id", stored["id"]}, {"target_agents", {"a", "b"}}});
  auto event = next_event(ws, "memory_shared");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], json({{"memory_id", stored["id"]}, {"shared_with", json::array()}}));
  event = next_event(ws, "memory_shared");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["shared_with"], json({"a", "b"}));
}

TEST_F(MemoryRoutes, CacheCheckAndStats) {
  WsClient ws(port());
  json miss = post_ok("/api/v1/cache/check", {{"query", "what is cached"}, {"model", "m1"}});
  EXPECT_EQ(miss, json({{"hit", false}, {"entry", nullptr}, {"similarity", nullptr}}));
  auto event = next_event(ws, "cache_check");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], miss);

  // A recall answer cached under "recall:global" is found by a cache check with that model.
  remember("Cached answers expire after five minutes");
  recall({{"query", "when do cached answers expire"}});
  json hit = post_ok("/api/v1/cache/check", {{"query", "when do cached answers expire"}, {"model", "recall:global"}});
  EXPECT_EQ(hit["hit"], true);
  EXPECT_EQ(hit["entry"]["model"], "recall:global");
  EXPECT_EQ(hit["entry"]["query_text"], "when do cached answers expire");
  EXPECT_EQ(hit["entry"]["context_depth"], 1);
  EXPECT_TRUE(json::parse(hit["entry"]["response_text"].get<std::string>()).is_array());
  EXPECT_GE(hit["similarity"].get<double>(), 0.99);

  json stats = get_ok("/api/v1/cache/stats");
  EXPECT_EQ(stats["total_entries"], 1);
  EXPECT_EQ(stats["hit_count"], 1);
  EXPECT_EQ(stats["miss_count"], 2);
  EXPECT_NEAR(stats["hit_rate"].get<double>(), 1.0 / 3.0, 1e-9);
  EXPECT_TRUE(stats["oldest_entry_at"].is_string());

  standin().stop();
  json down = post_ok("/api/v1/cache/check", {{"query", "a question never embedded"}, {"model", "m1"}});
  EXPECT_EQ(down, json({{"hit", false}, {"entry", nullptr}, {"similarity", 0.0}}));
}

TEST_F(MemoryRoutes, ListPagesNewestFirst) {
  std::string project_id;
  for (int i = 0; i < 10; ++i) {
    json stored =
        remember("Listed memory " + std::string(1, static_cast<char>('a' + i)), "fact", {{"project", "listing"}});
    project_id = memory(stored["id"])["project_id"];
  }
  remember("A default-project memory");
  json page1 = get_ok("/api/v1/memories?project_id=" + project_id + "&page=1&page_size=5");
  EXPECT_EQ(page1["total"], 10);
  EXPECT_EQ(page1["has_more"], true);
  EXPECT_EQ(page1["memories"].size(), 5u);
  EXPECT_EQ(page1["memories"][0]["content"], "Listed memory j");
  json page2 = get_ok("/api/v1/memories?project_id=" + project_id + "&page=2&page_size=5");
  EXPECT_EQ(page2["has_more"], false);
  EXPECT_EQ(page2["page"], 2);
  EXPECT_EQ(page2["page_size"], 5);
  EXPECT_EQ(get_ok("/api/v1/memories?global_only=true")["total"], 1);
  EXPECT_EQ(get_ok("/api/v1/memories")["total"], 11);
}

class ResolveRoute : public EngineRoutesTest {};

TEST_F(ResolveRoute, CutsBytesThenTokens) {
  struct Case {
    const char* name;
    std::string content;
    int max_bytes, max_tokens;
    std::string expected;
    int tokens, bytes;
    bool truncated;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes, 1 character
  const Case cases[] = {
      {"whole", "short text", 4000, 1000, "short text", 3, 10, false},
      {"bytes cut on a character boundary", emoji + emoji + emoji + emoji, 10, 1000, emoji + emoji, 1, 8, true},
      {"tokens cut by characters", "abcdefghijkl", 4000, 2, "abcdefgh", 2, 8, true},
      {"bytes then tokens", std::string("\xC3\xA9") + "bcdefghij", 5, 1,
       "\xC3\xA9"
       "bcd",
       1, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json stored = remember(c.content, "fact", {{"project", "resolve"}});
    const std::string uri = "mnera://memory/" + stored["id"].get<std::string>();
    HttpReply reply =
        post("/api/v1/memories/resolve",
             {{"project", "resolve"}, {"memory_uri", uri}, {"max_bytes", c.max_bytes}, {"max_tokens", c.max_tokens}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    json answer = reply.json();
    EXPECT_EQ(answer["content"], c.expected);
    EXPECT_EQ(answer["token_estimate"], c.tokens);
    EXPECT_EQ(answer["byte_count"], c.bytes);
    EXPECT_EQ(answer["truncated"], c.truncated);
    EXPECT_EQ(answer["memory_uri"], uri);
    EXPECT_EQ(answer["provenance"], "memory");
    EXPECT_EQ(answer["version"], stored["content_hash"]);
    const std::string expires = answer["representation_expires_at"];
    EXPECT_EQ(expires.size(), 25u) << expires;  // whole seconds with "+00:00"
    EXPECT_TRUE(expires.ends_with("+00:00")) << expires;
  }
}

TEST_F(ResolveRoute, ChecksReferenceThenMemoryThenProject) {
  json stored = remember("Project B secret plan", "fact", {{"project", "B"}});
  const std::string id = stored["id"];
  const std::string uri = "mnera://memory/" + id;

  HttpReply bad = post("/api/v1/memories/resolve", {{"project", "A"}, {"memory_uri", "mnera://memory/   "}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["detail"],
            json({{"code", "memory_uri_invalid"}, {"resource", "memory"}, {"memory_uri", "mnera://memory/   "}}));

  HttpReply missing = post("/api/v1/memories/resolve", {{"project", "A"}, {"memory_uri", "mnera://memory/not-a-uuid"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"],
            json({{"code", "memory_missing"}, {"resource", "memory"}, {"memory_id", "not-a-uuid"}}));

  HttpReply forbidden = post("/api/v1/memories/resolve", {{"project", "A"}, {"memory_uri", uri}});
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.json()["detail"],
            json({{"code", "memory_forbidden"}, {"resource", "memory"}, {"memory_id", id}}));

  // Naming an unknown project creates it, then the memory is still forbidden.
  HttpReply created = post("/api/v1/memories/resolve", {{"project", "Brand new"}, {"memory_uri", uri}});
  EXPECT_EQ(created.status, 403);
  json fresh = remember("In the brand new project", "fact", {{"project", "Brand new"}});
  EXPECT_NE(memory(fresh["id"])["project_id"], memory(id)["project_id"]);

  EXPECT_EQ(post("/api/v1/memories/resolve", {{"project", "B"}, {"memory_uri", " " + uri}}).status, 400);
  EXPECT_EQ(post("/api/v1/memories/resolve", {{"project", "B"}, {"memory_uri", uri + "  "}}).status, 200);
}

TEST_F(MemoryRoutes, EmbedReturnsTheVectorOrFails) {
  json answer = post_ok("/api/v1/embed", {{"text", "embed me"}});
  ASSERT_EQ(answer["embedding"].size(), 768u);
  EXPECT_TRUE(answer["embedding"][0].is_number_float());
  double norm = 0;
  for (const auto& v : answer["embedding"]) norm += v.get<double>() * v.get<double>();
  EXPECT_NEAR(norm, 1.0, 1e-4);

  standin().inject(
      {{"route", "embed"}, {"status", 500}, {"body", {{"error", "boom"}, {"failureCategory", "internal"}}}});
  HttpReply failed = post("/api/v1/embed", {{"text", "a text the client has not cached"}});
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(failed.json()["detail"].is_string());
}

TEST_F(MemoryRoutes, EmbeddingsCheckAnswersTheChecklist) {
  json check = get_ok("/api/v1/embeddings/check");
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["dimension"], 768);
  standin().stop();
  json down = get_ok("/api/v1/embeddings/check");
  EXPECT_EQ(down["ok"], false);
}

// Every bound of the request records answers 422 with the offending location.
TEST_F(MemoryRoutes, ValidationBoundsAnswer422) {
  struct Case {
    const char* method;
    std::string target;
    json body;
    json loc;
    std::string type;
  };
  const Case cases[] = {
      {"POST", "/api/v1/remember", {{"content", "x"}}, {"body", "type"}, "missing"},
      {"POST", "/api/v1/remember", {{"content", "x"}, {"type", "opinion"}}, {"body", "type"}, "enum"},
      {"POST", "/api/v1/remember", {{"content", 5}, {"type", "fact"}}, {"body", "content"}, "string_type"},
      {"POST", "/api/v1/recall", {{"query", "q"}, {"limit", 0}}, {"body", "limit"}, "greater_than_equal"},
      {"POST", "/api/v1/recall", {{"query", "q"}, {"limit", 51}}, {"body", "limit"}, "less_than_equal"},
      {"POST",
       "/api/v1/recall",
       {{"query", "q"}, {"filter", {{"memory_type", "x"}}}},
       {"body", "filter", "memory_type"},
       "enum"},
      {"POST", "/api/v1/recall?debug=maybe", {{"query", "q"}}, {"query", "debug"}, "bool_parsing"},
      {"POST", "/api/v1/search", {{"query", "q"}, {"page", 0}}, {"body", "page"}, "greater_than_equal"},
      {"POST", "/api/v1/search", {{"query", "q"}, {"page_size", 51}}, {"body", "page_size"}, "less_than_equal"},
      {"POST",
       "/api/v1/memories/resolve",
       {{"project", "p"}, {"memory_uri", "u"}, {"max_bytes", 4001}},
       {"body", "max_bytes"},
       "less_than_equal"},
      {"POST",
       "/api/v1/memories/resolve",
       {{"project", "p"}, {"memory_uri", "u"}, {"max_tokens", 0}},
       {"body", "max_tokens"},
       "greater_than_equal"},
      {"POST", "/api/v1/memories/resolve", {{"memory_uri", "u"}}, {"body", "project"}, "missing"},
      {"POST", "/api/v1/embed", {{"text", ""}}, {"body", "text"}, "string_too_short"},
      {"POST", "/api/v1/embed", {{"text", std::string(16001, 'e')}}, {"body", "text"}, "string_too_long"},
      {"POST", "/api/v1/observe", {{"content", "c"}}, {"body", "project"}, "missing"},
      {"POST", "/api/v1/forget", json::object(), {"body", "memory_id"}, "missing"},
      {"POST", "/api/v1/cache/check", {{"query", "q"}}, {"body", "model"}, "missing"},
      {"GET", "/api/v1/memories/timeline?days=0", nullptr, {"query", "days"}, "greater_than_equal"},
      {"GET", "/api/v1/memories/timeline?days=366", nullptr, {"query", "days"}, "less_than_equal"},
      {"GET", "/api/v1/memories/timeline?days=ten", nullptr, {"query", "days"}, "int_parsing"},
      // Query bytes that are not UTF-8 are repaired before the answer echoes them.
      {"GET", "/api/v1/memories/timeline?days=%FF", nullptr, {"query", "days"}, "int_parsing"},
      {"GET", "/api/v1/memories?page=0", nullptr, {"query", "page"}, "greater_than_equal"},
      {"GET", "/api/v1/memories?page_size=201", nullptr, {"query", "page_size"}, "less_than_equal"},
      {"GET", "/api/v1/memories?global_only=sometimes", nullptr, {"query", "global_only"}, "bool_parsing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.dump().substr(0, 80));
    HttpReply reply = c.body.is_null() ? get(c.target) : post(c.target, c.body);
    ASSERT_EQ(reply.status, 422) << reply.body;
    json detail = reply.json()["detail"];
    ASSERT_TRUE(detail.is_array());
    ASSERT_FALSE(detail.empty());
    EXPECT_EQ(detail[0]["loc"], c.loc);
    EXPECT_EQ(detail[0]["type"], c.type);
    EXPECT_TRUE(detail[0].contains("msg"));
  }
  // Boundary values pass.
  EXPECT_EQ(post("/api/v1/embed", {{"text", std::string(16000, 'e')}}).status, 200);
  EXPECT_EQ(post("/api/v1/recall", {{"query", "q"}, {"limit", 50}}).status, 200);
  EXPECT_EQ(get("/api/v1/memories?page_size=200").status, 200);
}

}  // namespace
}  // namespace mnera::test
