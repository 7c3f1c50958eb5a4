// Execution memories: the exact memory text and its hash, legacy reports, tags and slugs, and the
// insights read back from stored texts.
#include <gtest/gtest.h>

#include "common/ids.h"
#include "common/validation.h"
#include "pipeline/execution_memory.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

const char* GOLDEN_REQUEST = R"({
  "project_id": "tollvex", "run_id": "run-7", "task_id": "task-42", "status": "fail",
  "summary": "Fix the caf\u00e9 menu \u2014 na\u00efve parser \ud83d\ude00",
  "target_files": ["docs/Menu Card (v2).md", "src/app.py"],
  "routing_decision": "distributed_safe", "verification_mode": "anchor_neighborhood",
  "failure_category": "anchor_neighborhood_mismatch", "model_id": "qwen3:8b", "worker_name": "w1",
  "tier": 2, "promptTokens": 120, "durationMs": 3400, "tags": ["nightly", "exec-status:fail", ""],
  "prompt_tokens": 999
})";

RememberExecutionRequest golden() { return RememberExecutionRequest::from_json(ojson::parse(GOLDEN_REQUEST)); }

TEST(ExecutionMemory, GoldenTextHashTagsAndImportance) {
  RememberExecutionRequest request = golden();
  const std::string expected =
      "Operational execution memory\n"
      "Summary: Fix the caf\u00e9 menu \u2014 na\u00efve parser \U0001F600\n"
      "Status: fail\n"
      "Targets: docs/Menu Card (v2).md, src/app.py\n"
      "Routing: distributed_safe\n"
      "Verification: anchor_neighborhood\n"
      R"(Execution payload: {"project_id": "tollvex", "run_id": "run-7", "task_id": "task-42", "status": "fail", )"
      R"("summary": "Fix the caf\u00e9 menu \u2014 na\u00efve parser \ud83d\ude00", "target_files": )"
      R"(["docs/Menu Card (v2).md", "src/app.py"], "routing_decision": "distributed_safe", "routing_reason": null, )"
      R"("verification_mode": "anchor_neighborhood", "failure_category": "anchor_neighborhood_mismatch", )"
      R"("retry_reason": null, "materialization_status": null, "requested_profile": null, "model_id": "qwen3:8b", )"
      R"("worker_name": "w1", "task_type": null, "project": null, "tags": ["nightly", "exec-status:fail", ""], )"
      R"("tier": 2, "prompt_tokens": 120, "completion_tokens": null, "duration_ms": 3400})";
  const std::string content = build_execution_content(request);
  EXPECT_EQ(content, expected);
  // Computed independently from the same text.
  EXPECT_EQ(sha256_hex(content), "8f88873e076bc55d9288a26550e219a15f18379e1f6c9b647ee4273e48d63861");

  EXPECT_EQ(build_execution_tags(request),
            (std::vector<std::string>{
                "agent-stack", "operational_execution", "tollvex_execution", "exec-project:tollvex", "exec-status:fail",
                "exec-routing:distributed_safe", "exec-verification:anchor_neighborhood",
                "exec-failure:anchor_neighborhood_mismatch", "exec-model:qwen3-8b", "exec-worker:w1",
                "exec-target:docs/menu-card-v2-.md", "exec-target:src/app.py", "nightly"}));
  EXPECT_EQ(execution_importance(request), 0.9);
}

TEST(ExecutionMemory, DefaultsAndOptionalLines) {
  RememberExecutionRequest request = RememberExecutionRequest::from_json(
      ojson{{"status", "pass"}, {"summary", "ok"}, {"materialization_status", "applied"}});
  EXPECT_EQ(request.project_id, "agent-tollvex");
  EXPECT_EQ(request.run_id, "legacy-tollvex-run");
  EXPECT_EQ(request.task_id, "legacy-tollvex-task");
  const std::string content = build_execution_content(request);
  EXPECT_EQ(content.substr(0, content.find("Execution payload: ")),
            "Operational execution memory\nSummary: ok\nStatus: pass\nTargets: \nMaterialization: applied\n");
  EXPECT_EQ(execution_importance(request), 0.75);
  request.status = "escalate";
  EXPECT_EQ(execution_importance(request), 0.9);
  // The project name wins over the project id for the project tag.
  request.project = "Web App";
  EXPECT_EQ(build_execution_tags(request)[3], "exec-project:web-app");

  for (const ojson& bad : {ojson{{"summary", "x"}}, ojson{{"status", "done"}, {"summary", "x"}},
                           ojson{{"status", "pass"}, {"summary", "x"}, {"routing_decision", "anywhere"}},
                           ojson{{"status", "pass"}, {"summary", "x"}, {"durationMs", "slow"}}}) {
    EXPECT_THROW(RememberExecutionRequest::from_json(bad), ValidationError) << bad.dump();
  }
}

TEST(ExecutionMemory, LegacyReportsAreMapped) {
  ojson legacy = normalize_tollvex_payload(ojson{
      {"taskDescription", "Refactor the parser"}, {"outcome", "pass"}, {"model", "llama3.1:8b"}, {"durationMs", 1200}});
  EXPECT_EQ(legacy, (ojson{{"durationMs", 1200},
                           {"summary", "Refactor the parser"},
                           {"status", "pass"},
                           {"model_id", "llama3.1:8b"},
                           {"task_id", "legacy-" + sha256_hex("Refactor the parser").substr(0, 12)},
                           {"run_id", "legacy-1200"}}));
  EXPECT_EQ(legacy["task_id"], "legacy-106f4da2abc8");
  RememberExecutionRequest request = RememberExecutionRequest::from_json(legacy);
  EXPECT_EQ(request.summary, "Refactor the parser");
  EXPECT_EQ(request.duration_ms, 1200);

  // Members that are present win; empty legacy values fill nothing.
  ojson kept = normalize_tollvex_payload(ojson{{"taskDescription", "Other"},
                                               {"outcome", ""},
                                               {"summary", "Mine"},
                                               {"task_id", "t1"},
                                               {"run_id", "r1"},
                                               {"durationMs", 5},
                                               {"model", nullptr}});
  EXPECT_EQ(kept, (ojson{{"summary", "Mine"}, {"task_id", "t1"}, {"run_id", "r1"}, {"durationMs", 5}}));
  EXPECT_EQ(normalize_tollvex_payload(ojson{{"durationMs", nullptr}}), (ojson{{"durationMs", nullptr}}));
}

TEST(ExecutionMemory, Slugs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Src/App.PY ", "src/app.py"},
      {"docs/Menu Card (v2).md", "docs/menu-card-v2-.md"},
      {"--a  --  b--", "a-b"},
      {"Caf\u00e9 \u2014 naive", "caf-naive"},
      {"under_score.v1", "under_score.v1"},
      {"!!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(execution_slug(c.in), c.out) << c.in;
}

std::string stored_text(ojson payload) {
  return "Operational execution memory\nSummary: s\nExecution payload: not json\nExecution payload: " + payload.dump() +
         "  \n";
}

TEST(ExecutionInsights, CountsFiltersTablesAndHints) {
  std::vector<std::string> contents = {
      stored_text({{"status", "fail"},
                   {"model_id", "m1"},
                   {"worker_name", "w1"},
                   {"failure_category", "policy_blocked"},
                   {"routing_decision", "local_only_untracked_target"},
                   {"target_files", {"a.py"}},
                   {"project_id", "p"}}),
      "Operational execution memory without a payload",
      "Execution payload: {broken",
      "Execution payload: [1, 2]",
      stored_text({{"status", "pass"},
                   {"model_id", "m2"},
                   {"worker_name", ""},
                   {"materialization_status", "failed"},
                   {"project", "named"},
                   {"project_id", "p"}}),
      stored_text(
          {{"status", "pass"}, {"model_id", "m2"}, {"retry_reason", "flaky"}, {"verification_mode", "exact_text"}}),
      stored_text({{"status", "escalate"}, {"model_id", "m1"}, {"failure_category", "anchor_neighborhood_mismatch"}}),
  };
  ojson all = execution_insights(contents, {}, 50);
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["status_counts"], (ojson{{"fail", 1}, {"pass", 2}, {"escalate", 1}}));
  EXPECT_EQ(all["failure_category_counts"], (ojson{{"policy_blocked", 1}, {"anchor_neighborhood_mismatch", 1}}));
  EXPECT_EQ(all["retry_reason_counts"], (ojson{{"flaky", 1}}));
  EXPECT_EQ(all["model_outcomes"], ojson::parse(R"([
    {"key": "m1", "total": 2, "pass_count": 0, "fail_count": 1, "escalate_count": 1},
    {"key": "m2", "total": 2, "pass_count": 2, "fail_count": 0, "escalate_count": 0}])"));
  EXPECT_EQ(all["worker_outcomes"], ojson::parse(R"([
    {"key": "w1", "total": 1, "pass_count": 0, "fail_count": 1, "escalate_count": 0}])"));
  EXPECT_EQ(all["hints"].size(), 4u);
  EXPECT_EQ(all["hints"][0],
            "Policy-blocked executions are repeating; inspect allowedPaths and target-file selection before dispatch.");
  std::vector<std::string> keys;
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"memories", "total", "routing_counts", "verification_mode_counts",
                                      "failure_category_counts", "retry_reason_counts", "materialization_status_counts",
                                      "status_counts", "model_outcomes", "worker_outcomes", "hints"}));

  // The limit cuts the payloads and everything counted from them.
  ojson two = execution_insights(contents, {}, 2);
  EXPECT_EQ(two["total"], 2);
  EXPECT_EQ(two["status_counts"], (ojson{{"fail", 1}, {"pass", 1}}));
  EXPECT_EQ(two["verification_mode_counts"], ojson::object());

  struct Case {
    const char* name;
    ExecutionInsightFilters filters;
    std::int64_t total;
  } cases[] = {
      {"project by name", {.project = "named"}, 1},
      {"project by id", {.project = "p"}, 2},
      {"project_id", {.project_id = "p"}, 2},
      {"target file", {.target_file = "a.py"}, 1},
      {"model and status-free filter", {.verification_mode = "exact_text", .model_id = "m2"}, 1},
      {"empty filter", {.worker_name = ""}, 4},
      {"no match", {.failure_category = "none"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execution_insights(contents, c.filters, 50)["total"], c.total) << c.name;
  }
  EXPECT_TRUE((ExecutionInsightFilters{.target_file = "x"}).narrowed());
  EXPECT_FALSE((ExecutionInsightFilters{.project = ""}).narrowed());
}

}  // namespace
}  // namespace mnera
