// Execution memories over HTTP: POST /api/v1/remember-execution stores a task runner's report
// through the write path as a "pattern" memory; GET /api/v1/execution-insights reads the reports
// back from recall and answers counters, outcome tables and hints. A stored report is published as
// a memory_write live event, as a remembered memory is.
#include <chrono>

#include "api/http/request_validation.h"
#include "api/http/router.h"
#include "api/routes/live_events.h"
#include "api/routes/memory_write.h"
#include "api/routes/request_context.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/validation.h"
#include "memory/memory_writer.h"
#include "model/tollvex_client.h"
#include "pipeline/execution_memory.h"
#include "pipeline/query.h"
#include "recall_cache/semantic_cache.h"
#include "store/memory_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::int64_t INSIGHTS_LIMIT_DEFAULT = 50;
constexpr std::int64_t INSIGHTS_LIMIT_MAX = 200;
// Memories recalled for a narrowed request, whatever its limit.
constexpr int INSIGHTS_NARROWED_RECALL_LIMIT = 200;

// ---- POST /api/v1/remember-execution ----

Task<Response> remember_execution(const ExecutionRouteDeps& deps, Request& request) {
  RememberExecutionRequest body = RememberExecutionRequest::from_json(normalize_tollvex_payload(request.body_json));
  ProjectRef project = co_await required_service(deps.memory_store).resolve_project_id(body.project_key());

  std::string content = build_execution_content(body);
  // The hash of the text as built: the writer stores the redacted text under it.
  std::string hash = content_hash(content);
  auto session = caller_session_id(request);
  MemoryWriteMetadata metadata{.memory_type = "pattern",
                               .importance = execution_importance(body),
                               .project = project.id,
                               .source_session = session ? std::optional(repair_utf8(*session)) : std::nullopt,
                               .tags = build_execution_tags(body)};
  MemoryWrite write{repair_utf8(caller_agent_id(request)), std::move(content), std::move(hash), std::move(metadata)};

  IngestResult result = co_await write_memory(required_service(deps.ingest_consumer), std::move(write));

  std::optional<StoredMemoryRecord> stored = std::move(result.stored);
  if (!stored) stored = co_await required_service(deps.memory_store).find_memory_by_id(result.memory_id);
  if (!stored) throw HttpError(500, "Stored execution memory could not be loaded");
  publish_memory_write(deps.broadcaster, *stored, result.duplicate, result.secrets_stripped);
  ojson answer = {{"id", stored->id},
                  {"content_hash", stored->content_hash},
                  {"duplicate", result.duplicate},
                  {"project_id", body.project_id},
                  {"task_id", body.task_id}};
  co_return Response::json(answer, 201);
}

// ---- GET /api/v1/execution-insights ----

struct InsightsQuery {
  ExecutionInsightFilters filters;
  std::int64_t limit = INSIGHTS_LIMIT_DEFAULT;

  static InsightsQuery from_query(const Request& request) {
    ObjectReader r(query_object(request), "", InputMode::text);
    InsightsQuery q;
    ExecutionInsightFilters& f = q.filters;
    f.project = r.optional_string("project");
    f.project_id = r.optional_string("project_id");
    f.routing_decision = r.optional_string("routing_decision");
    f.verification_mode = r.optional_string("verification_mode");
    f.failure_category = r.optional_string("failure_category");
    f.materialization_status = r.optional_string("materialization_status");
    f.requested_profile = r.optional_string("requested_profile");
    f.target_file = r.optional_string("target_file");
    f.model_id = r.optional_string("model_id");
    f.worker_name = r.optional_string("worker_name");
    q.limit = r.int_or("limit", INSIGHTS_LIMIT_DEFAULT, {.le = INSIGHTS_LIMIT_MAX});
    r.finish();
    return q;
  }
};

Task<Response> execution_insights_route(const ExecutionRouteDeps& deps, Request& request) {
  RequestErrors errors;
  auto query = errors.read("query", [&] { return InsightsQuery::from_query(request); });
  errors.throw_if_any();

  // A limit below 1 asks for no payloads: nothing is recalled.
  std::vector<std::string> contents;
  std::int64_t query_ms = 0;
  if (query->limit >= 1) {
    const int recall_limit =
        query->filters.narrowed() ? INSIGHTS_NARROWED_RECALL_LIMIT : static_cast<int>(query->limit);
    MemoryFilterModel filter;
    filter.tags = {std::string(EXECUTION_MEMORY_TAG)};
    const auto started = std::chrono::steady_clock::now();
    RecallResponse recalled = co_await required_service(deps.query_service)
                                  .recall(std::string(EXECUTION_INSIGHTS_QUERY), recall_limit, filter);
    query_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    for (auto& memory : recalled.memories) contents.push_back(std::move(memory.content));
  }
  ojson answer = execution_insights(contents, query->filters, query->limit);
  answer["query_ms"] = query_ms;
  co_return Response::json(answer);
}

Handler bound(const ExecutionRouteDeps& deps, Task<Response> (*handler)(const ExecutionRouteDeps&, Request&)) {
  return [deps, handler](Request& request) { return handler(deps, request); };
}

}  // namespace

// Declared in api/routes/routes.h.
void register_execution_routes(Router& router, const ExecutionRouteDeps& deps) {
  router.post("/api/v1/remember-execution", bound(deps, remember_execution));
  router.get("/api/v1/execution-insights", bound(deps, execution_insights_route));
}

}  // namespace mnera
