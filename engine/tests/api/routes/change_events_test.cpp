// Every route that changes memories tells the WebSocket watchers, so that open views follow: the
// real engine with the local-model stand-in and a WebSocket client, route by route.
#include <functional>
#include <vector>

#include "api/routes/routes_fixture.h"

namespace mnera::test {
namespace {

class ChangeEvents : public EngineRoutesTest {
 protected:
  // The memory-change events that `action` caused, in order: every event up to a heartbeat sent
  // after it (its agent_connected event marks the end), of the types that change memories.
  std::vector<json> changes_of(WsClient& ws, const std::function<void()>& action) {
    action();
    const std::string marker = "marker-" + std::to_string(++markers_);
    post_ok("/api/v1/agents/heartbeat", {{"id", marker}, {"agent_type", "test"}, {"display_name", marker}}, {}, 204);
    std::vector<json> out;
    while (auto text = ws.read_text(std::chrono::seconds(60))) {
      json event = json::parse(*text);
      const std::string type = event["event_type"];
      if (type == "agent_connected" && event["payload"]["id"] == marker) return out;
      if (type == "memory_write" || type == "memory_archived" || type == "memory_deleted" ||
          type == "memories_changed") {
        out.push_back({{"type", type}, {"payload", event["payload"]}});
      }
    }
    ADD_FAILURE() << "no marker event after the action";
    return out;
  }

  static json archived(const std::string& id) {
    return {{"type", "memory_archived"}, {"payload", {{"memory_id", id}}}};
  }
  static json deleted(const std::string& id) { return {{"type", "memory_deleted"}, {"payload", {{"memory_id", id}}}}; }
  static json imported(const std::string& source, int count, int skipped) {
    return {{"type", "memories_changed"},
            {"payload", {{"change", "imported"}, {"count", count}, {"skipped", skipped}, {"source", source}}}};
  }
  // The memory_write event of a stored memory, as POST /api/v1/remember publishes it.
  json written(const std::string& id, bool duplicate = false) {
    json m = memory(id);
    return {{"type", "memory_write"},
            {"payload",
             {{"id", id},
              {"content_hash", m["content_hash"]},
              {"memory_type", m["memory_type"]},
              {"importance", m["importance"]},
              {"duplicate", duplicate},
              {"secrets_stripped", false}}}};
  }
  // The id of the memory that the only memory_write event of `got` names when it holds `content`.
  std::string written_id(const std::vector<json>& got, const std::string& content) {
    if (got.size() != 1 || got[0]["type"] != "memory_write") return "none";
    std::string id = got[0]["payload"].value("id", "none");
    json m = memory(id);
    return m.is_object() && m["content"] == content ? id : "none";
  }

  HttpReply upload(const std::string& target, const std::string& name, const std::string& filename,
                   const std::string& data) {
    const std::string boundary = "mnera-change-events";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
                       filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary +
                       "--\r\n";
    Headers headers;
    headers.set("content-type", "multipart/form-data; boundary=" + boundary);
    return http_call(port(), "POST", target, std::move(headers), std::move(body));
  }

  int markers_ = 0;
};

TEST_F(ChangeEvents, EveryRouteThatChangesMemoriesPublishesIt) {
  std::string keep = remember("Use pnpm for installs", "fact", {{"project", "web"}, {"importance", 0.9}})["id"];
  std::string twin = remember("use pnpm, for installs!", "fact", {{"project", "web"}, {"importance", 0.3}})["id"];
  std::string a = remember("Release notes live in CHANGES.md")["id"];
  std::string b = remember("Release tags are signed")["id"];
  const std::string web = memory(keep)["project_id"];
  json execution;
  json insight;
  HttpReply exported = http_call(port(), "POST", "/api/v1/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  WsClient ws(port());

  struct Case {
    const char* name;
    std::function<void()> action;
    std::function<std::vector<json>(const std::vector<json>& got)> expected;
  };
  const std::string observed = "The hooks saw a retry loop in the uploader";
  const Case cases[] = {
      {"observe stores a memory",
       [&] {
         EXPECT_EQ(post_ok("/api/v1/observe", {{"project", "web"}, {"content", observed}}, {}, 202)["status"], "ok");
       },
       [&](const auto& got) { return std::vector<json>{written(written_id(got, observed))}; }},
      {"the same observation again stores nothing",
       [&] {
         EXPECT_EQ(post_ok("/api/v1/observe", {{"project", "web"}, {"content", observed}}, {}, 202)["status"],
                   "deduped");
       },
       [](const auto&) { return std::vector<json>{}; }},
      {"remember-execution stores a report",
       [&] {
         execution = post_ok("/api/v1/remember-execution",
                             {{"status", "pass"}, {"summary", "Fix the flaky login test"}}, {}, 201);
       },
       [&](const auto&) { return std::vector<json>{written(execution["id"])}; }},
      {"a reasoning pass that stores its insight",
       [&] {
         insight = post_ok("/api/v1/reasoning/synthesize", {{"project_id", web}, {"limit", 5}});
         EXPECT_TRUE(insight["memory_id"].is_string()) << insight;
       },
       [&](const auto&) {
         return insight["memory_id"].is_string() ? std::vector<json>{written(insight["memory_id"])}
                                                 : std::vector<json>{};
       }},
      {"a prune dry run changes nothing",
       [&] {
         post_ok("/api/v1/memories/prune", {{"project_id", web}, {"dry_run", true}});
       },
       [](const auto&) { return std::vector<json>{}; }},
      {"a prune archives the duplicate",
       [&] {
         EXPECT_EQ(post_ok("/api/v1/memories/prune", {{"project_id", web}})["archived_dupes_count"], 1);
       },
       [&](const auto&) { return std::vector<json>{archived(twin)}; }},
      {"archive-batch, one event per archived id",
       [&] {
         post_ok("/api/v1/memories/archive-batch", {{"ids", {a, "no-such-memory", keep}}});
       },
       [&](const auto&) {
         return std::vector<json>{archived(a), archived(keep)};
       }},
      {"an archive-batch of more ids than are listed one by one, one event for them all",
       [&] {
         post_ok("/api/v1/memories/archive-batch", {{"ids", std::vector<std::string>(1001, a)}});
       },
       [](const auto&) {
         return std::vector<json>{
             {{"type", "memories_changed"}, {"payload", {{"change", "archived"}, {"count", 1001}}}}};
       }},
      {"delete-batch, one event per deleted id",
       [&] {
         post_ok("/api/v1/memories/delete-batch", {{"ids", {"no-such-memory", b, b}}});
       },
       [&](const auto&) { return std::vector<json>{deleted(b)}; }},
      {"an archive import dry run changes nothing",
       [&] {
         HttpReply dry = upload("/api/v1/import?dry_run=true", "file", "snap.mnerapack", exported.body);
         EXPECT_EQ(dry.status, 200) << dry.body;
       },
       [](const auto&) { return std::vector<json>{}; }},
      {"an archive import, one event for the batch",
       [&] {
         HttpReply applied = upload("/api/v1/import", "file", "snap.mnerapack", exported.body);
         EXPECT_EQ(applied.status, 200) << applied.body;
         EXPECT_EQ(applied.json()["inserted"]["memories"], 1) << applied.body;  // the deleted one, back
       },
       [](const auto&) { return std::vector<json>{imported("archive", 1, 3)}; }},
      {"an archive import that stores nothing",
       [&] { EXPECT_EQ(upload("/api/v1/import", "file", "snap.mnerapack", exported.body).status, 200); },
       [](const auto&) { return std::vector<json>{}; }},
      {"an instruction file import",
       [&] {
         HttpReply reply = upload("/api/v1/import/foreign", "file", "CLAUDE.md", "- first rule\n- second rule\n");
         EXPECT_EQ(reply.status, 200) << reply.body;
       },
       [](const auto&) { return std::vector<json>{imported("instruction_file", 2, 0)}; }},
      {"an onboarding import",
       [&] {
         json drafts = json::array(
             {{{"content", "Onboarded rule one"}, {"memory_type", "preference"}, {"source_agent", "imported:claude"}},
              {{"content", "Use pnpm for installs"}, {"memory_type", "fact"}, {"source_agent", "imported:claude"}}});
         post_ok("/api/v1/onboarding/import", {{"drafts", drafts}});
       },
       [](const auto&) { return std::vector<json>{imported("onboarding", 1, 1)}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> got = changes_of(ws, c.action);
    EXPECT_EQ(json(got), json(c.expected(got))) << c.name;
  }
}

}  // namespace
}  // namespace mnera::test
