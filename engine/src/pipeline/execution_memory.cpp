#include "pipeline/execution_memory.h"

#include <algorithm>
#include <map>

#include "common/ids.h"
#include "common/json_input.h"
#include "common/json_text.h"
#include "common/json_values.h"
#include "common/text.h"
#include "common/validation.h"
#include "core/models.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

constexpr double FAILED_EXECUTION_IMPORTANCE = 0.9;
constexpr double EXECUTION_IMPORTANCE = 0.75;
constexpr std::size_t LEGACY_TASK_HASH_DIGITS = 12;

bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

// An insights counter: value to occurrences, in order of first appearance.
void count(ojson& counter, const ojson& payload, const char* member) {
  auto it = payload.find(member);
  if (it == payload.end() || !truthy(*it)) return;
  std::string key = text_of(*it);
  counter[key] = counter.contains(key) ? counter[key].get<std::int64_t>() + 1 : 1;
}

struct Outcome {
  std::string key;
  std::int64_t total = 0, pass = 0, fail = 0, escalate = 0;
};

ojson outcome_table(const std::vector<ojson>& payloads, const char* member) {
  std::vector<Outcome> groups;
  for (const auto& payload : payloads) {
    auto it = payload.find(member);
    if (it == payload.end() || !truthy(*it)) continue;
    std::string key = text_of(*it);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Outcome& o) { return o.key == key; });
    if (group == groups.end()) group = groups.insert(groups.end(), Outcome{key});
    ++group->total;
    auto status = payload.find("status");
    if (status == payload.end() || !status->is_string()) continue;
    if (*status == "pass") ++group->pass;
    if (*status == "fail") ++group->fail;
    if (*status == "escalate") ++group->escalate;
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Outcome& a, const Outcome& b) {
    return a.total != b.total ? a.total > b.total : a.key < b.key;
  });
  ojson table = ojson::array();
  for (const auto& g : groups) {
    table.push_back({{"key", g.key},
                     {"total", g.total},
                     {"pass_count", g.pass},
                     {"fail_count", g.fail},
                     {"escalate_count", g.escalate}});
  }
  return table;
}

// True when the payload's member is a text equal to `wanted`.
bool member_equals(const ojson& payload, const char* member, const std::string& wanted) {
  auto it = payload.find(member);
  return it != payload.end() && it->is_string() && it->get<std::string>() == wanted;
}

}  // namespace

RememberExecutionRequest RememberExecutionRequest::from_json(const ojson& body) {
  ObjectReader r(body, "RememberExecutionRequest");
  RememberExecutionRequest q;
  q.project_id = r.string_or("project_id", q.project_id);
  q.run_id = r.string_or("run_id", q.run_id);
  q.task_id = r.string_or("task_id", q.task_id);
  q.status = r.required_enum("status", EXECUTION_STATUSES);
  q.summary = r.required_string("summary");
  q.target_files = r.string_list("target_files");
  q.routing_decision = r.optional_enum("routing_decision", EXECUTION_ROUTING_DECISIONS);
  q.routing_reason = r.optional_string("routing_reason");
  q.verification_mode = r.optional_enum("verification_mode", EXECUTION_VERIFICATION_MODES);
  q.failure_category = r.optional_string("failure_category");
  q.retry_reason = r.optional_string("retry_reason");
  q.materialization_status = r.optional_enum("materialization_status", EXECUTION_MATERIALIZATION_STATUSES);
  q.requested_profile = r.optional_string("requested_profile");
  q.model_id = r.optional_string("model_id");
  q.worker_name = r.optional_string("worker_name");
  q.task_type = r.optional_string("task_type");
  q.project = r.optional_string("project");
  q.tags = r.string_list("tags");
  q.tier = r.optional_int("tier");
  q.prompt_tokens = r.optional_int("promptTokens");
  q.completion_tokens = r.optional_int("completionTokens");
  q.duration_ms = r.optional_int("durationMs");
  r.finish();
  return q;
}

ojson RememberExecutionRequest::payload() const {
  return {{"project_id", project_id},
          {"run_id", run_id},
          {"task_id", task_id},
          {"status", status},
          {"summary", summary},
          {"target_files", target_files},
          {"routing_decision", json_or_null(routing_decision)},
          {"routing_reason", json_or_null(routing_reason)},
          {"verification_mode", json_or_null(verification_mode)},
          {"failure_category", json_or_null(failure_category)},
          {"retry_reason", json_or_null(retry_reason)},
          {"materialization_status", json_or_null(materialization_status)},
          {"requested_profile", json_or_null(requested_profile)},
          {"model_id", json_or_null(model_id)},
          {"worker_name", json_or_null(worker_name)},
          {"task_type", json_or_null(task_type)},
          {"project", json_or_null(project)},
          {"tags", tags},
          {"tier", json_or_null(tier)},
          {"prompt_tokens", json_or_null(prompt_tokens)},
          {"completion_tokens", json_or_null(completion_tokens)},
          {"duration_ms", json_or_null(duration_ms)}};
}

std::string RememberExecutionRequest::project_key() const { return set(project) ? *project : project_id; }

ojson normalize_tollvex_payload(ojson body) {
  if (!body.is_object()) return body;
  auto take = [&](const char* key) {
    ojson value;
    if (auto it = body.find(key); it != body.end()) {
      value = *it;
      body.erase(key);
    }
    return value;
  };
  const ojson task_description = take("taskDescription");
  const ojson outcome = take("outcome");
  const ojson model = take("model");
  if (!body.contains("summary") && truthy(task_description)) body["summary"] = task_description;
  if (!body.contains("status") && truthy(outcome)) body["status"] = outcome;
  if (!body.contains("model_id") && truthy(model)) body["model_id"] = model;
  if (truthy(task_description) && !body.contains("task_id")) {
    body["task_id"] = "legacy-" + sha256_hex(text_of(task_description)).substr(0, LEGACY_TASK_HASH_DIGITS);
  }
  if (auto duration = body.find("durationMs");
      duration != body.end() && !duration->is_null() && !body.contains("run_id")) {
    body["run_id"] = "legacy-" + text_of(*duration);
  }
  return body;
}

std::string execution_slug(std::string_view value) {
  std::string lowered = to_lower(strip(value));
  std::string slug;
  for (char c : lowered) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '/' || c == '-';
    char out = kept ? c : '-';
    if (out == '-' && !slug.empty() && slug.back() == '-') continue;
    slug += out;
  }
  std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  std::size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string build_execution_content(const RememberExecutionRequest& request) {
  std::string targets;
  for (std::size_t i = 0; i < request.target_files.size(); ++i) {
    targets += (i ? ", " : "") + request.target_files[i];
  }
  std::vector<std::string> lines = {"Operational execution memory", "Summary: " + request.summary,
                                    "Status: " + request.status, "Targets: " + targets};
  if (set(request.routing_decision)) lines.push_back("Routing: " + *request.routing_decision);
  if (set(request.verification_mode)) lines.push_back("Verification: " + *request.verification_mode);
  if (set(request.materialization_status)) lines.push_back("Materialization: " + *request.materialization_status);
  lines.push_back(std::string(EXECUTION_PAYLOAD_MARKER) + json_text(request.payload()));
  std::string content;
  for (std::size_t i = 0; i < lines.size(); ++i) content += (i ? "\n" : "") + lines[i];
  return content;
}

std::vector<std::string> build_execution_tags(const RememberExecutionRequest& request) {
  std::vector<std::string> tags = {"agent-stack", std::string(EXECUTION_MEMORY_TAG),
                                   std::string(TOLLVEX_EXECUTION_TAG)};
  const std::string project = request.project_key();
  if (!project.empty()) tags.push_back("exec-project:" + execution_slug(project));
  tags.push_back("exec-status:" + execution_slug(request.status));
  const std::pair<const char*, const std::optional<std::string>*> optional_tags[] = {
      {"exec-routing:", &request.routing_decision},
      {"exec-verification:", &request.verification_mode},
      {"exec-materialization:", &request.materialization_status},
      {"exec-failure:", &request.failure_category},
      {"exec-retry:", &request.retry_reason},
      {"exec-profile:", &request.requested_profile},
      {"exec-model:", &request.model_id},
      {"exec-worker:", &request.worker_name},
      {"exec-task-type:", &request.task_type},
  };
  for (const auto& [prefix, value] : optional_tags) {
    if (set(*value)) tags.push_back(prefix + execution_slug(**value));
  }
  for (const auto& file : request.target_files) tags.push_back("exec-target:" + execution_slug(file));
  for (const auto& tag : request.tags) tags.push_back(tag);

  std::vector<std::string> unique;
  for (auto& tag : tags) {
    if (tag.empty() || std::find(unique.begin(), unique.end(), tag) != unique.end()) continue;
    unique.push_back(std::move(tag));
  }
  return unique;
}

double execution_importance(const RememberExecutionRequest& request) {
  return request.status == "fail" || request.status == "escalate" ? FAILED_EXECUTION_IMPORTANCE : EXECUTION_IMPORTANCE;
}

std::optional<ojson> execution_payload_of(std::string_view content) {
  std::size_t at = content.rfind(EXECUTION_PAYLOAD_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  ojson payload = parse_json_input_or_discarded(strip(content.substr(at + EXECUTION_PAYLOAD_MARKER.size())));
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

bool ExecutionInsightFilters::narrowed() const {
  return set(project) || set(project_id) || set(routing_decision) || set(verification_mode) || set(failure_category) ||
         set(materialization_status) || set(requested_profile) || set(target_file) || set(model_id) || set(worker_name);
}

bool ExecutionInsightFilters::accepts(const ojson& payload) const {
  if (set(project) && !member_equals(payload, "project", *project) && !member_equals(payload, "project_id", *project)) {
    return false;
  }
  const std::pair<const char*, const std::optional<std::string>*> equal_members[] = {
      {"project_id", &project_id},
      {"routing_decision", &routing_decision},
      {"verification_mode", &verification_mode},
      {"failure_category", &failure_category},
      {"materialization_status", &materialization_status},
      {"requested_profile", &requested_profile},
      {"model_id", &model_id},
      {"worker_name", &worker_name},
  };
  for (const auto& [member, wanted] : equal_members) {
    if (set(*wanted) && !member_equals(payload, member, **wanted)) return false;
  }
  if (set(target_file)) {
    auto files = payload.find("target_files");
    if (files == payload.end() || !files->is_array() ||
        std::find(files->begin(), files->end(), ojson(*target_file)) == files->end()) {
      return false;
    }
  }
  return true;
}

ojson execution_insights(const std::vector<std::string>& contents, const ExecutionInsightFilters& filters,
                         std::int64_t limit) {
  std::vector<ojson> payloads;
  ojson routing = ojson::object(), verification = ojson::object(), failure = ojson::object(), retry = ojson::object(),
        materialization = ojson::object(), status = ojson::object();
  for (const auto& content : contents) {
    if (static_cast<std::int64_t>(payloads.size()) >= limit) break;
    auto payload = execution_payload_of(content);
    if (!payload || !filters.accepts(*payload)) continue;
    count(routing, *payload, "routing_decision");
    count(verification, *payload, "verification_mode");
    count(failure, *payload, "failure_category");
    count(retry, *payload, "retry_reason");
    count(materialization, *payload, "materialization_status");
    count(status, *payload, "status");
    payloads.push_back(std::move(*payload));
  }

  ojson hints = ojson::array();
  if (failure.contains("policy_blocked")) {
    hints.push_back(
        "Policy-blocked executions are repeating; inspect allowedPaths and target-file selection before dispatch.");
  }
  if (routing.contains("local_only_untracked_target")) {
    hints.push_back(
        "Untracked-target fallbacks are recurring; prefer local-only routing or materialize the file before "
        "distributed dispatch.");
  }
  if (materialization.contains("failed")) {
    hints.push_back(
        "Materialization failures are recurring; verify patch application against the main checkout before "
        "counting a distributed run as pass.");
  }
  if (failure.contains("anchor_neighborhood_mismatch")) {
    hints.push_back(
        "Anchor-neighborhood mismatches are showing up; tighten anchor selection or expected prose "
        "neighborhoods for docs-style tasks.");
  }

  ojson memories = ojson::array();
  for (const auto& payload : payloads) memories.push_back(payload);
  return {{"memories", std::move(memories)},
          {"total", payloads.size()},
          {"routing_counts", std::move(routing)},
          {"verification_mode_counts", std::move(verification)},
          {"failure_category_counts", std::move(failure)},
          {"retry_reason_counts", std::move(retry)},
          {"materialization_status_counts", std::move(materialization)},
          {"status_counts", std::move(status)},
          {"model_outcomes", outcome_table(payloads, "model_id")},
          {"worker_outcomes", outcome_table(payloads, "worker_name")},
          {"hints", std::move(hints)}};
}

}  // namespace mnera
