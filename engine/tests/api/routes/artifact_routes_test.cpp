// The artifact routes over HTTP against the engine program: upload, metadata, expansion, expiry,
// clean-up, quotas and their live events.
#include <gtest/gtest.h>

#include "api/routes/engine_fixture.h"
#include "common/db.h"
#include "common/ids.h"
#include "common/time_iso.h"

namespace mnera::test {
namespace {

class ArtifactRoutesTest : public EngineTest {
 protected:
  json create(const std::string& project, const std::string& content, json extra = json::object()) {
    json body = {{"project", project}, {"content", content}};
    body.update(extra);
    return post_ok("/api/v1/artifacts", body, 201);
  }
  HttpReply expand(json body) {
    if (!body.contains("reason")) body["reason"] = "test";
    return post("/api/v1/artifacts/expand", body);
  }
  // Moves the artifact's expiry into the past, behind the engine's back.
  void expire(const std::string& artifact_id) {
    Db db(db_path());
    db.run("UPDATE context_artifacts SET expires_at = ? WHERE id = ?", "2020-01-01T00:00:00.000000", artifact_id);
  }
};

TEST_F(ArtifactRoutesTest, UploadCanonicalisesRedactsAndDeduplicates) {
  start();
  WsClient ws(port());

  auto a = create("alpha", "a\r\nb\rc");
  EXPECT_EQ(a["schema_version"], "context-receipt.v1");
  EXPECT_EQ(a["artifact_uri"], "mnera://artifact/" + a["artifact_id"].get<std::string>());
  EXPECT_EQ(a["line_count"], 3);
  EXPECT_EQ(a["byte_count"], 5);
  EXPECT_EQ(a["token_count"], 2);
  EXPECT_EQ(a["content_digest"], sha256_hex("a\nb\nc"));
  EXPECT_EQ(a["media_type"], "text/plain");
  EXPECT_EQ(a["availability"], "available");
  EXPECT_EQ(a["redaction_policy_version"], "2026-07-16");
  // Whole seconds, and the body lives 24 hours.
  const std::string created_at = a["created_at"];
  EXPECT_TRUE(created_at.ends_with("Z"));
  EXPECT_EQ(created_at.find('.'), std::string::npos) << created_at;
  EXPECT_EQ(parse_iso(a["expires_at"].get<std::string>()) - parse_iso(created_at), std::chrono::hours(24));
  auto created = next_event(ws, "artifact_created");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["payload"]["artifact_id"], a["artifact_id"]);
  EXPECT_EQ((*created)["payload"].size(), 10u);

  auto again = create("alpha", "a\r\nb\rc");
  EXPECT_EQ(again["artifact_id"], a["artifact_id"]);
  auto deduplicated = next_event(ws, "artifact_deduplicated");
  ASSERT_TRUE(deduplicated.has_value());
  EXPECT_EQ((*deduplicated)["payload"]["artifact_id"], a["artifact_id"]);

  EXPECT_EQ(create("alpha", "a\n")["line_count"], 2);
  EXPECT_EQ(create("alpha", "")["line_count"], 0);

  auto secret = create("alpha", "db password=hunter2hunter2 here", {{"media_type", "text/x-log"}});
  EXPECT_EQ(secret["redaction_count"], 1);
  EXPECT_EQ(secret["media_type"], "text/x-log");
  EXPECT_EQ(secret["content_digest"], sha256_hex("db password=[REDACTED] here"));
  auto body =
      expand({{"project", "alpha"}, {"artifact_uri", secret["artifact_uri"]}, {"start_line", 1}, {"end_line", 1}});
  EXPECT_EQ(body.json()["content"], "db password=[REDACTED] here");

  EXPECT_EQ(post("/api/v1/artifacts", {{"project", "alpha"}}).status, 422);
}

TEST_F(ArtifactRoutesTest, FullProjectQuotaAnswers507AndPublishesTheRejection) {
  start({{"ARTIFACT_PROJECT_QUOTA", "2"}});
  WsClient ws(port());
  create("full", "one");
  create("full", "two");

  auto refused = post("/api/v1/artifacts", {{"project", "full"}, {"content", "three"}, {"source_run_id", "r1"}});
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body,
            R"({"detail":{"code":"artifact_project_quota_exceeded","scope":"project","limit":2,"current_count":2}})");
  auto rejected = next_event(ws, "artifact_rejected");
  ASSERT_TRUE(rejected.has_value());
  auto project_id = get_ok("/api/v1/project/full/context")["id"];
  EXPECT_EQ((*rejected)["payload"], json({{"scope", "project"},
                                          {"limit", 2},
                                          {"current_count", 2},
                                          {"reason_code", "artifact_project_quota_exceeded"},
                                          {"project_id", project_id}}));

  // Nothing was stored, and a known text still comes back as a duplicate.
  Db db(db_path());
  auto st = db.prepare("SELECT COUNT(*) FROM artifact_sources");
  st.step();
  EXPECT_EQ(st.int64(0), 0);
  st.reset();
  create("full", "two");
  create("other", "three");
}

TEST_F(ArtifactRoutesTest, ReferencesAreBoundToTheCallersProject) {
  start();
  auto a = create("alpha", "line 1\nline 2\nline 3");
  std::string id = a["artifact_id"];

  EXPECT_EQ(get_ok("/api/v1/artifacts/" + id + "?project=alpha")["artifact_id"], id);
  auto forbidden = get("/api/v1/artifacts/" + id + "?project=beta");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body,
            R"({"detail":{"code":"artifact_forbidden","resource":"artifact","artifact_id":")" + id + R"("}})");
  std::string unknown = uuid4();
  auto missing = get("/api/v1/artifacts/" + unknown + "?project=alpha");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"]["code"], "artifact_missing");
  auto no_project = get("/api/v1/artifacts/" + id);
  EXPECT_EQ(no_project.status, 422);
  EXPECT_EQ(no_project.json()["detail"][0]["loc"], json({"query", "project"}));
  // The literal path is never taken for an artifact id.
  EXPECT_TRUE(get_ok("/api/v1/artifacts/expansion-stats").contains("expansion_count"));

  struct RefCase {
    std::string uri;
    std::string project;
    int status;
    std::string code;
  };
  for (const auto& c : std::vector<RefCase>{{"mnera://artifact/" + id, "beta", 403, "artifact_forbidden"},
                                            {"mnera://artifact/" + unknown, "alpha", 404, "artifact_missing"},
                                            {"mnera://artifact/   ", "alpha", 400, "artifact_uri_invalid"},
                                            {"mnera://memory/" + id, "alpha", 400, "artifact_uri_invalid"}}) {
    SCOPED_TRACE(c.uri);
    auto reply = expand({{"project", c.project}, {"artifact_uri", c.uri}, {"start_line", 1}, {"end_line", 2}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["detail"]["code"], c.code);
  }
  auto invalid =
      expand({{"project", "alpha"}, {"artifact_uri", "mnera://artifact/   "}, {"start_line", 1}, {"end_line", 2}});
  EXPECT_EQ(invalid.json()["detail"]["artifact_uri"], "mnera://artifact/   ");
}

TEST_F(ArtifactRoutesTest, ExpansionSelectorsAnswerSlicesCountThemAndPublish) {
  start();
  WsClient ws(port());
  auto a = create("alpha", "first\nAn ERROR here\nmiddle\nerror again\nlast");
  std::string uri = a["artifact_uri"];

  auto lines = expand({{"project", "alpha"}, {"artifact_uri", uri}, {"start_line", 2}, {"end_line", 3}});
  ASSERT_EQ(lines.status, 200) << lines.body;
  EXPECT_EQ(lines.body, R"({"schema_version":"context-receipt.v1","artifact_uri":")" + uri + R"(","content_digest":")" +
                            a["content_digest"].get<std::string>() +
                            R"(","content":"An ERROR here\nmiddle","start_line":2,"end_line":3,)"
                            R"("returned_line_count":2,"byte_count":20,"token_count":5,"truncated":false,)"
                            R"("availability":"available"})");
  auto event = next_event(ws, "artifact_expanded");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["payload"]["selector"], "line_range");
  EXPECT_EQ((*event)["payload"]["reason"], "test");
  EXPECT_EQ((*event)["payload"]["artifact_id"], a["artifact_id"]);
  EXPECT_EQ((*event)["payload"].size(), 12u);

  auto head_tail = expand(
      {{"project", "alpha"}, {"artifact_uri", uri}, {"selector", "head_tail"}, {"head_lines", 1}, {"tail_lines", 1}});
  EXPECT_EQ(head_tail.json()["content"], "first\nlast");
  EXPECT_EQ(head_tail.json()["truncated"], true);
  auto search = expand(
      {{"project", "alpha"}, {"artifact_uri", uri}, {"selector", "search"}, {"query", "error"}, {"max_lines", 1}});
  EXPECT_EQ(search.json()["content"], "An ERROR here");
  EXPECT_EQ(search.json()["truncated"], true);

  auto stats = get_ok("/api/v1/artifacts/expansion-stats");
  EXPECT_EQ(stats["expansion_count"], 3);
  EXPECT_EQ(stats["total_returned_tokens"], 5 + 3 + 4);
  EXPECT_TRUE(stats["average_latency_ms"].is_number_float());
  EXPECT_TRUE(stats["updated_at"].is_string());
}

TEST_F(ArtifactRoutesTest, ExpandRequestsAreCheckedBeforeAnyLookUp) {
  start();
  const std::string uri = "mnera://artifact/" + uuid4();  // unknown: a look-up would answer 404
  struct BadRequest {
    json body;
    std::string message;  // the cross-member message, or "" for a member failure
  };
  const std::vector<BadRequest> cases = {
      {{{"start_line", 5}, {"end_line", 3}}, "end_line must be greater than or equal to start_line"},
      {{{"start_line", 1}}, "start_line and end_line are required for line_range"},
      {{{"selector", "head_tail"}, {"head_lines", 2}}, "head_lines and tail_lines are required for head_tail"},
      {{{"selector", "search"}, {"query", "  "}}, "query is required for search"},
      {{{"selector", "search"}}, "query is required for search"},
      {{{"start_line", 1}, {"end_line", 2}, {"reason", ""}}, ""},
      {{{"start_line", 0}, {"end_line", 2}}, ""},
      {{{"selector", "head_tail"}, {"head_lines", 201}, {"tail_lines", 1}}, ""},
      {{{"start_line", 1}, {"end_line", 2}, {"max_bytes", 8001}}, ""},
      {{{"selector", "middle"}}, ""},
  };
  for (const auto& c : cases) {
    json body = c.body;
    body["project"] = "alpha";
    body["artifact_uri"] = uri;
    SCOPED_TRACE(body.dump());
    auto reply = expand(body);
    ASSERT_EQ(reply.status, 422) << reply.body;
    auto error = reply.json()["detail"][0];
    if (!c.message.empty()) {
      EXPECT_EQ(error["msg"], "Value error, " + c.message);
      EXPECT_EQ(error["type"], "value_error");
      EXPECT_EQ(error["loc"], json({"body"}));
    }
  }
  auto no_reason = post("/api/v1/artifacts/expand",
                        {{"project", "alpha"}, {"artifact_uri", uri}, {"start_line", 1}, {"end_line", 2}});
  EXPECT_EQ(no_reason.status, 422);
  EXPECT_EQ(no_reason.json()["detail"][0]["loc"], json({"body", "reason"}));
}

TEST_F(ArtifactRoutesTest, ExpiredArtifactsKeepTheirMetadataButRefuseExpansion) {
  start();
  WsClient ws(port());
  auto a = create("alpha", "soon gone");
  auto fresh = create("alpha", "still here");
  std::string id = a["artifact_id"];
  ASSERT_TRUE(next_event(ws, "artifact_created").has_value());
  ASSERT_TRUE(next_event(ws, "artifact_created").has_value());
  expire(id);

  auto meta = get_ok("/api/v1/artifacts/" + id + "?project=alpha");
  EXPECT_EQ(meta["availability"], "expired");
  auto refused =
      expand({{"project", "alpha"}, {"artifact_uri", a["artifact_uri"]}, {"start_line", 1}, {"end_line", 1}});
  EXPECT_EQ(refused.status, 410);
  EXPECT_EQ(refused.body, R"({"detail":"Artifact expired"})");
  EXPECT_EQ(get_ok("/api/v1/artifacts/expansion-stats")["expansion_count"], 0);

  auto cleanup = post_ok("/api/v1/artifacts/cleanup", json::object());
  EXPECT_EQ(cleanup, json({{"scanned", 2}, {"cleaned", 1}, {"already_deleted", 0}}));
  // The refused expansion published nothing: the clean-up's events come next.
  auto expired = ws.read_text(std::chrono::seconds(60));
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(json::parse(*expired)["event_type"], "artifact_expired");
  EXPECT_EQ(json::parse(*expired)["payload"], json({{"artifact_id", id}, {"project_id", a["project_id"]}}));
  auto cleaned = next_event(ws, "artifact_cleanup");
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ((*cleaned)["payload"], cleanup);
  EXPECT_FALSE((*cleaned)["timestamp"].get<std::string>().empty());

  // A second clean-up has nothing to remove: only its summary is published.
  auto second = http_call(port(), "POST", "/api/v1/artifacts/cleanup");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.json(), json({{"scanned", 2}, {"cleaned", 0}, {"already_deleted", 1}}));
  auto next = ws.read_text(std::chrono::seconds(60));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(json::parse(*next)["event_type"], "artifact_cleanup");

  // Uploading the text again finds the emptied, expired artifact.
  auto again = create("alpha", "soon gone");
  EXPECT_EQ(again["artifact_id"], id);
  EXPECT_EQ(again["availability"], "expired");
  EXPECT_EQ(get_ok("/api/v1/artifacts/" + fresh["artifact_id"].get<std::string>() + "?project=alpha")["availability"],
            "available");
}

}  // namespace
}  // namespace mnera::test
