// POST /api/v1/remember and POST /api/v1/observe against the real engine with the stand-in.
#include <thread>

#include "api/routes/routes_fixture.h"
#include "common/ids.h"

namespace mnera::test {
namespace {

class RememberRoute : public EngineRoutesTest {};

TEST_F(RememberRoute, StoresImportanceAsTheTableSays) {
  struct Case {
    const char* name;
    json importance;  // null: not sent
    double stored;
  };
  const Case cases[] = {
      {"absent", nullptr, 0.5}, {"zero becomes the default", 0.0, 0.5}, {"small value kept", 0.05, 0.05},
      {"one kept", 1.0, 1.0},   {"above one kept unchecked", 1.5, 1.5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json extra = json::object();
    if (!c.importance.is_null()) extra["importance"] = c.importance;
    json answer = remember("importance case " + std::to_string(n++) + " " + c.name, "decision", extra);
    EXPECT_DOUBLE_EQ(answer["importance"].get<double>(), c.stored);
    EXPECT_EQ(answer["memory_type"], "decision");
    EXPECT_EQ(answer["duplicate"], false);
    EXPECT_DOUBLE_EQ(memory(answer["id"])["importance"].get<double>(), c.stored);
  }
}

TEST_F(RememberRoute, AnswersInMemberOrderAndPublishesTheAnswer) {
  WsClient ws(port());
  HttpReply reply = post("/api/v1/remember", {{"content", "The build uses Ninja"}, {"type", "fact"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content_hash", "memory_type", "importance", "duplicate",
                                            "secrets_stripped"}));
  EXPECT_EQ(answer["content_hash"], sha256_hex("The build uses Ninja"));

  auto event = next_event(ws, "memory_write");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], json::parse(reply.body));
  EXPECT_FALSE((*event)["payload"].contains("subject"));
}

TEST_F(RememberRoute, DuplicateAnswersTheStoredMemory) {
  json first = remember("Deploys go through the staging cluster first", "decision", {{"importance", 0.9}});
  json again = remember("Deploys go through the staging cluster first", "fact", {{"importance", 0.2}});
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["memory_type"], "decision");
  EXPECT_DOUBLE_EQ(again["importance"].get<double>(), 0.9);
}

TEST_F(RememberRoute, HashIsTakenAfterRedaction) {
  json first = remember("Call the billing API with Bearer abcdefgh12345");
  EXPECT_EQ(first["secrets_stripped"], true);
  EXPECT_EQ(first["content_hash"], sha256_hex("Call the billing API with Bearer [REDACTED]"));
  EXPECT_EQ(memory(first["id"])["content"], "Call the billing API with Bearer [REDACTED]");

  // Another secret in the same place redacts to the same text: a duplicate.
  json second = remember("Call the billing API with Bearer zyxwvuts98765");
  EXPECT_EQ(second["duplicate"], true);
  EXPECT_EQ(second["id"], first["id"]);
}

TEST_F(RememberRoute, DuplicateOfAnArchivedMemoryRestoresIt) {
  json first = remember("Use pnpm for the web UI");
  ASSERT_EQ(post_ok("/api/v1/forget", {{"memory_id", first["id"]}})["success"], true);
  ASSERT_EQ(memory(first["id"])["is_archived"], true);

  json again = remember("Use pnpm for the web UI");
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(memory(first["id"])["is_archived"], false);
}

TEST_F(RememberRoute, TwoIdenticalWritesAtOnceGiveOneMemory) {
  // Both requests wait for their embeddings at the same time, so both pass the hash check.
  standin().inject({{"route", "embed"}, {"delay_ms", 400}, {"count", 2}});
  HttpReply replies[2];
  std::thread writers[2];
  for (int i = 0; i < 2; ++i) {
    writers[i] = std::thread([&, i] {
      replies[i] = post("/api/v1/remember", {{"content", "Both agents learned this at once"}, {"type", "fact"}});
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(replies[0].status, 200) << replies[0].body;
  ASSERT_EQ(replies[1].status, 200) << replies[1].body;
  json a = replies[0].json(), b = replies[1].json();
  EXPECT_EQ(a["id"], b["id"]);
  EXPECT_NE(a["duplicate"], b["duplicate"]);
  EXPECT_EQ(get_ok("/api/v1/memories")["total"], 1);
}

TEST_F(RememberRoute, CallerHeadersAndProjectAreStored) {
  Headers headers = agent("agent-one");
  headers.set("x-session-id", "session-7");
  json a = remember("Project Alpha uses Postgres", "fact", {{"project", "Alpha"}, {"tags", {"db"}}}, headers);
  json b = remember("Project Alpha deploys on Fridays", "fact", {{"project", "Alpha"}});
  json stored_a = memory(a["id"]);
  json stored_b = memory(b["id"]);
  EXPECT_EQ(stored_a["source_agent"], "agent-one");
  EXPECT_EQ(stored_a["source_session"], "session-7");
  EXPECT_EQ(stored_a["tags"], json({"db"}));
  EXPECT_EQ(stored_b["source_agent"], "rest-api");
  EXPECT_TRUE(stored_b["source_session"].is_null());
  // The same name twice is one project; no name is the default project.
  EXPECT_EQ(stored_a["project_id"], stored_b["project_id"]);
  EXPECT_NE(stored_a["project_id"], "00000000-0000-4000-a000-000000000001");
  json c = remember("A global fact", "fact", {{"project", ""}});
  EXPECT_EQ(memory(c["id"])["project_id"], "00000000-0000-4000-a000-000000000001");
}

TEST_F(RememberRoute, HeaderBytesThatAreNotUtf8AreRepaired) {
  Headers headers;
  headers.set("x-agent-id", std::string("agent-\xff\xfe"));
  headers.set("x-session-id", std::string("s\xc3"));
  json answer = remember("Header repair keeps records valid", "fact", json::object(), headers);
  json stored = memory(answer["id"]);
  EXPECT_EQ(stored["source_agent"], "agent-\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(stored["source_session"], "s\xef\xbf\xbd");
}

TEST_F(RememberRoute, ModelServiceDownAnswers503AndStoresNothing) {
  standin().stop();
  HttpReply reply = post("/api/v1/remember", {{"content", "Nothing reaches the store"}, {"type", "fact"}});
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_TRUE(reply.json()["detail"].is_string());
  EXPECT_FALSE(reply.json()["detail"].get<std::string>().empty());
  EXPECT_EQ(get_ok("/api/v1/memories")["total"], 0);
}

class ObserveRoute : public EngineRoutesTest {};

TEST_F(ObserveRoute, SameContentAndProjectIsDedupedWithinTheWindow) {
  json body = {{"project", "hooks"}, {"content", "Tests run with ctest"}};
  EXPECT_EQ(post_ok("/api/v1/observe", body, {}, 202)["status"], "ok");
  EXPECT_EQ(post_ok("/api/v1/observe", body, {}, 202)["status"], "deduped");
  body["project"] = "other-hooks";
  EXPECT_EQ(post_ok("/api/v1/observe", body, {}, 202)["status"], "ok");

  json listed = get_ok("/api/v1/memories");
  ASSERT_EQ(listed["total"], 1);  // the same content hash: the second project got the duplicate
  json stored = listed["memories"][0];
  EXPECT_EQ(stored["tags"], json({"auto-capture"}));
  EXPECT_EQ(stored["source_agent"], "hook");
  EXPECT_EQ(stored["memory_type"], "fact");
  EXPECT_DOUBLE_EQ(stored["importance"].get<double>(), 0.5);
}

TEST_F(ObserveRoute, KeepsGivenTagsSessionAndAgent) {
  json body = {{"project", "hooks"},
               {"content", "Lint before pushing"},
               {"type", "preference"},
               {"tags", {"workflow"}},
               {"session_id", "s-1"}};
  EXPECT_EQ(post_ok("/api/v1/observe", body, agent("claude"), 202)["status"], "ok");
  json stored = get_ok("/api/v1/memories")["memories"][0];
  EXPECT_EQ(stored["tags"], json({"workflow"}));
  EXPECT_EQ(stored["source_session"], "s-1");
  EXPECT_EQ(stored["source_agent"], "claude");
  EXPECT_EQ(stored["memory_type"], "preference");
}

TEST_F(ObserveRoute, FailedWritesAnswerErrorWith202) {
  EXPECT_EQ(post_ok("/api/v1/observe", {{"project", "p"}, {"content", "x"}, {"type", "opinion"}}, {}, 202)["status"],
            "error");
  standin().stop();
  EXPECT_EQ(post_ok("/api/v1/observe", {{"project", "p"}, {"content", "model is down"}}, {}, 202)["status"], "error");
  // The key counts as seen although the write failed.
  EXPECT_EQ(post_ok("/api/v1/observe", {{"project", "p"}, {"content", "model is down"}}, {}, 202)["status"], "deduped");
  EXPECT_EQ(get_ok("/api/v1/memories")["total"], 0);
}

TEST_F(ObserveRoute, SecretTextIsHashedAsSentSoRememberIsNoDuplicate) {
  const std::string text = "Staging token is Bearer abcdefgh12345";
  EXPECT_EQ(post_ok("/api/v1/observe", {{"project", ""}, {"content", text}}, {}, 202)["status"], "ok");
  json stored = get_ok("/api/v1/memories")["memories"][0];
  EXPECT_EQ(stored["content"], "Staging token is Bearer [REDACTED]");
  EXPECT_EQ(stored["content_hash"], sha256_hex(text));

  json remembered = remember(text);
  EXPECT_EQ(remembered["duplicate"], false);
  EXPECT_NE(remembered["id"], stored["id"]);
}

}  // namespace
}  // namespace mnera::test
