// Execution memories: the reports of task runners (status, routing, verification, failures, model
// and worker) stored as "pattern" memories whose text ends with the whole report as JSON, and the
// insights read back from those texts (counters, outcome tables per model and worker, hints).
#pragma once
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mnera {

// Tags that every execution memory carries (besides "agent-stack").
inline constexpr std::string_view EXECUTION_MEMORY_TAG = "operational_execution";
inline constexpr std::string_view TOLLVEX_EXECUTION_TAG = "tollvex_execution";
// Marks the start of the JSON report in an execution memory's text.
inline constexpr std::string_view EXECUTION_PAYLOAD_MARKER = "Execution payload: ";
// The recall question of the insights.
inline constexpr std::string_view EXECUTION_INSIGHTS_QUERY =
    "operational execution memory routing verification materialization failure";

inline constexpr std::array<std::string_view, 6> EXECUTION_STATUSES{"pending", "running",  "pass",
                                                                    "fail",    "escalate", "canceled"};

// One execution report. Optional members are absent unless the report set them.
struct RememberExecutionRequest {
  std::string project_id = "agent-tollvex";
  std::string run_id = "legacy-tollvex-run";
  std::string task_id = "legacy-tollvex-task";
  std::string status;  // an EXECUTION_STATUSES value
  std::string summary;
  std::vector<std::string> target_files;
  std::optional<std::string> routing_decision;
  std::optional<std::string> routing_reason;
  std::optional<std::string> verification_mode;
  std::optional<std::string> failure_category;
  std::optional<std::string> retry_reason;
  std::optional<std::string> materialization_status;
  std::optional<std::string> requested_profile;
  std::optional<std::string> model_id;
  std::optional<std::string> worker_name;
  std::optional<std::string> task_type;
  std::optional<std::string> project;
  std::vector<std::string> tags;
  std::optional<std::int64_t> tier;
  std::optional<std::int64_t> prompt_tokens;      // JSON key "promptTokens"
  std::optional<std::int64_t> completion_tokens;  // JSON key "completionTokens"
  std::optional<std::int64_t> duration_ms;        // JSON key "durationMs"

  // Reads a report (after normalize_tollvex_payload); throws ValidationError listing every
  // failing member.
  static RememberExecutionRequest from_json(const nlohmann::ordered_json& body);
  // Every member under its member name, in declaration order, absent ones as null.
  nlohmann::ordered_json payload() const;
  // `project`, or `project_id` when `project` is empty: the project name the report belongs to.
  std::string project_key() const;
};

// Maps a legacy report onto the current members: `taskDescription`, `outcome` and `model` are
// taken out and fill `summary`, `status`, `model_id` and `task_id` when those are missing;
// `durationMs` fills a missing `run_id`.
nlohmann::ordered_json normalize_tollvex_payload(nlohmann::ordered_json body);

// Trimmed, lower-cased, every run of characters outside [a-z0-9._/-] one "-", runs of "-" one,
// no "-" at either end.
std::string execution_slug(std::string_view value);

// The memory text: fixed lines, then "Execution payload: " and the report as JSON text (Python
// style separators, non-ASCII as \u escapes).
std::string build_execution_content(const RememberExecutionRequest& request);
// "agent-stack", the two execution tags, then project, status, the set members, each target file
// and the report's own tags; empty entries left out, each tag once at its first place.
std::vector<std::string> build_execution_tags(const RememberExecutionRequest& request);
// 0.9 for a failed or escalated execution, else 0.75.
double execution_importance(const RememberExecutionRequest& request);

// The report in a stored execution memory's text (after the last payload marker), or nullopt
// when there is none or it is not a JSON object.
std::optional<nlohmann::ordered_json> execution_payload_of(std::string_view content);

// The narrowing filters of an insights request (an empty text is no filter).
struct ExecutionInsightFilters {
  std::optional<std::string> project;
  std::optional<std::string> project_id;
  std::optional<std::string> routing_decision;
  std::optional<std::string> verification_mode;
  std::optional<std::string> failure_category;
  std::optional<std::string> materialization_status;
  std::optional<std::string> requested_profile;
  std::optional<std::string> target_file;
  std::optional<std::string> model_id;
  std::optional<std::string> worker_name;

  // True when any filter is given and not empty.
  bool narrowed() const;
  // True when the payload meets every given filter.
  bool accepts(const nlohmann::ordered_json& payload) const;
};

// The insights answer over recalled memory texts in rank order: at most `limit` accepted
// payloads, their counters, outcome tables and hints; `query_ms` is added by the caller.
nlohmann::ordered_json execution_insights(const std::vector<std::string>& contents,
                                          const ExecutionInsightFilters& filters, std::int64_t limit);

}  // namespace mnera
