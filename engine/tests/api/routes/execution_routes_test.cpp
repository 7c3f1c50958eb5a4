// The execution memory routes on the real engine with the local-model stand-in.
#include "api/routes/routes_fixture.h"
#include "common/ids.h"

namespace mnera::test {
namespace {

class ExecutionRoutes : public EngineRoutesTest {
 protected:
  // Starts from a passing report with a default summary; `update` lets `extra` replace those keys
  // or add new ones, so `report({{"status", "done"}})` keeps the summary but carries the bad
  // status.
  json report(json extra) {
    json body = {{"status", "pass"}, {"summary", "Ran the suite"}};
    body.update(extra);
    return body;
  }
  // Every accepted report must answer 201; the headers carry the agent and session that the stored
  // memory records.
  json remember_execution(json body, Headers headers = {}) {
    return post_ok("/api/v1/remember-execution", body, std::move(headers), 201);
  }
  // The query is appended as given, so callers include the leading "?".
  json insights(const std::string& query = "") { return get_ok("/api/v1/execution-insights" + query); }
};

TEST_F(ExecutionRoutes, StoresTheReportThroughTheWritePath) {
  // Opened before the first report so both memory_write events reach it and can be read in order
  // below.
  WsClient ws(port());
  Headers headers = agent("runner-7");
  headers.set("x-session-id", "sess-1");
  json body = report({{"project_id", "tollvex"},
                      {"task_id", "task-42"},
                      {"status", "fail"},
                      {"summary", "Fix the caf\u00e9 menu; token sk-abcdefghijkl leaked"},
                      {"target_files", {"src/App.py"}},
                      {"project", "Web App"},
                      {"tags", {"nightly"}}});
  json first = remember_execution(body, headers);
  EXPECT_EQ(first["project_id"], "tollvex");  // as sent, not the resolved project
  EXPECT_EQ(first["task_id"], "task-42");
  EXPECT_EQ(first["duplicate"], false);

  json stored = memory(first["id"]);
  const std::string text = stored["content"];
  // A prefix check: `rfind` from position 0 is 0 only when the content starts with this header and
  // the redacted summary.
  EXPECT_EQ(text.rfind("Operational execution memory\nSummary: Fix the caf\u00e9 menu; token [REDACTED] leaked\n", 0),
            0u)
      << text;
  // The hash is of the text before redaction: the secret is in no stored text.
  std::string unredacted = text;
  // Puts the secret back in place of each 10-character marker, rebuilding the pre-redaction text
  // whose hash the route reports.
  for (std::string::size_type at; (at = unredacted.find("[REDACTED]")) != std::string::npos;) {
    unredacted.replace(at, 10, "sk-abcdefghijkl");
  }
  EXPECT_EQ(first["content_hash"], sha256_hex(unredacted));
  EXPECT_EQ(stored["content_hash"], first["content_hash"]);
  // The route sets type and importance itself; this fail report gets 0.9, while the legacy pass
  // report below gets 0.75.
  EXPECT_EQ(stored["memory_type"], "pattern");
  EXPECT_EQ(stored["importance"], 0.9);
  EXPECT_EQ(stored["source_agent"], "runner-7");
  EXPECT_EQ(stored["source_session"], "sess-1");
  // The stored project comes from the "project" field, not from the sent project_id.
  EXPECT_NE(stored["project_id"], "tollvex");
  // Fixed tags come first, then derived ones in lower case ("Web App" becomes web-app,
  // "src/App.py" becomes src/app.py), then the caller's own tags.
  EXPECT_EQ(stored["tags"],
            json::array({"agent-stack", "operational_execution", "tollvex_execution", "exec-project:web-app",
                         "exec-status:fail", "exec-target:src/app.py", "nightly"}));

  // The same report again is the same memory.
  json second = remember_execution(body, headers);
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["duplicate"], true);

  // Each report is published as a memory_write live event, the second one as a duplicate.
  for (bool duplicate : {false, true}) {
    // Events arrive in write order, so the first carries duplicate false and the second true.
    auto event = ws.read_text();
    ASSERT_TRUE(event);
    EXPECT_EQ(json::parse(*event)["event_type"], "memory_write");
    EXPECT_EQ(json::parse(*event)["payload"]["id"], first["id"]);
    EXPECT_EQ(json::parse(*event)["payload"]["duplicate"], duplicate);
  }
}

TEST_F(ExecutionRoutes, LegacyReportsValidationAndModelFailures) {
  // Old field names are still accepted; the stored payload builds its run_id from durationMs, so
  // 1200 gives "legacy-1200".
  json legacy =
      remember_execution({{"taskDescription", "Refactor the parser"}, {"outcome", "pass"}, {"durationMs", 1200}});
  EXPECT_EQ(legacy["task_id"], "legacy-106f4da2abc8");
  EXPECT_EQ(legacy["project_id"], "agent-tollvex");
  json stored = memory(legacy["id"]);
  EXPECT_EQ(stored["importance"], 0.75);
  EXPECT_NE(stored["content"].get<std::string>().find("\"run_id\": \"legacy-1200\""), std::string::npos);

  // A missing status, a status outside the accepted values, and a legacy body without an outcome
  // are each refused with 422.
  for (const json& bad : {json{{"summary", "no status"}}, report({{"status", "done"}}),
                          json{{"taskDescription", "only a description"}}}) {
    EXPECT_EQ(post("/api/v1/remember-execution", bad).status, 422) << bad.dump();
  }
  standin().inject({{"route", "embed"}, {"status", 500}, {"body", {{"error", "down"}}}, {"count", 5}});
  HttpReply failed = post("/api/v1/remember-execution", report({{"summary", "While the model is down"}}));
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(failed.json()["detail"].is_string());
}

// Three reports (two passing by default) and one broken memory tagged as execution memory.
TEST_F(ExecutionRoutes, InsightsReadPayloadsBackAndSkipBrokenOnes) {
  remember_execution(report({{"status", "fail"},
                             {"model_id", "qwen3:8b"},
                             {"worker_name", "w1"},
                             {"failure_category", "policy_blocked"},
                             {"summary", "Blocked by policy"}}));
  remember_execution(report({{"model_id", "qwen3:8b"}, {"worker_name", "w1"}, {"summary", "Docs task passed"}}));
  remember_execution(report({{"model_id", "llama3.1:8b"},
                             {"materialization_status", "failed"},
                             {"target_files", {"README.md"}},
                             {"summary", "Patch did not apply"}}));
  // An execution memory whose payload is not JSON is skipped, never a failure.
  remember("Operational execution memory\nExecution payload: {not json", "pattern",
           {{"tags", {"operational_execution"}}});

  json all = insights();
  // The broken memory is skipped, so only the three reports count: two pass and one fail.
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["memories"].size(), 3u);
  EXPECT_EQ(all["status_counts"]["pass"], 2);
  EXPECT_EQ(all["status_counts"]["fail"], 1);
  // qwen3:8b has two reports, one passing and one failing, and is listed first.
  EXPECT_EQ(all["model_outcomes"][0],
            json({{"key", "qwen3:8b"}, {"total", 2}, {"pass_count", 1}, {"fail_count", 1}, {"escalate_count", 0}}));
  EXPECT_EQ(all["hints"].size(), 2u);
  EXPECT_TRUE(all["query_ms"].is_number_integer());

  EXPECT_EQ(insights("?limit=2")["total"], 2);
  json narrowed = insights("?model_id=qwen3:8b&limit=1");
  EXPECT_EQ(narrowed["total"], 1);
  EXPECT_EQ(narrowed["memories"][0]["model_id"], "qwen3:8b");
  EXPECT_EQ(insights("?target_file=README.md")["memories"][0]["summary"], "Patch did not apply");
  EXPECT_EQ(insights("?worker_name=")["total"], 3);  // an empty filter is no filter
  // A limit of zero returns no memories and no hints rather than an error.
  json none = insights("?limit=0");
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["hints"], json::array());

  // Limits above 200 fail validation with the query parameter named in the error; exactly 200 is
  // accepted, so the bound is inclusive.
  HttpReply too_many = get("/api/v1/execution-insights?limit=201");
  EXPECT_EQ(too_many.status, 422);
  EXPECT_EQ(too_many.json()["detail"][0]["loc"], json::array({"query", "limit"}));
  EXPECT_EQ(get("/api/v1/execution-insights?limit=200").status, 200);
}

}  // namespace
}  // namespace mnera::test
