// The corpus audit over REST: run an audit, read the history and one run, suppress a finding,
// merge memories, apply chosen findings of a run, and the end-of-session consolidation audit.
// Every request builds its own audit service, so a run's model budget is its own.
#include <spdlog/spdlog.h>

#include "api/http/request_validation.h"
#include "api/routes/live_events.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/validation.h"
#include "core/config.h"
#include "core/models.h"
#include "corpus/audit.h"
#include "model/tollvex_client.h"
#include "store/memory_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

struct AuditRequest {
  std::string scope;
  std::optional<std::string> project_id;
  std::optional<std::vector<SkillEntry>> skills;
  std::optional<std::vector<ConfigEntry>> config_files;

  static AuditRequest from_json(const ojson& body) {
    ObjectReader reader(body, "AuditRequest");
    AuditRequest r;
    r.scope = reader.required_enum("scope", AUDIT_SCOPES);
    r.project_id = reader.optional_string("project_id");
    if (reader.get("skills")) r.skills = reader.object_list("skills", "SkillEntry", AuditFileEntry::read);
    if (reader.get("config_files")) {
      r.config_files = reader.object_list("config_files", "ConfigEntry", AuditFileEntry::read);
    }
    reader.finish();
    return r;
  }
};

struct AuditSuppressRequest {
  std::string finding_fingerprint;
  std::string reason;
  std::string scope;
  std::optional<std::string> project_id;

  static AuditSuppressRequest from_json(const ojson& body) {
    ObjectReader reader(body, "AuditSuppressRequest");
    AuditSuppressRequest r;
    r.finding_fingerprint = reader.required_string("finding_fingerprint");
    r.reason = reader.required_string("reason");
    r.scope = reader.required_enum("scope", AUDIT_SCOPES);
    r.project_id = reader.optional_string("project_id");
    reader.finish();
    return r;
  }
};

struct AuditMergeRequest {
  std::vector<std::string> memory_ids;
  std::string scope;

  static AuditMergeRequest from_json(const ojson& body) {
    ObjectReader reader(body, "AuditMergeRequest");
    AuditMergeRequest r;
    r.memory_ids = reader.required_string_list("memory_ids");
    r.scope = reader.required_enum("scope", AUDIT_SCOPES);
    reader.finish();
    return r;
  }
};

struct AuditApplyRequest {
  std::string run_id;
  std::vector<std::string> finding_ids;

  static AuditApplyRequest from_json(const ojson& body) {
    ObjectReader reader(body, "AuditApplyRequest");
    AuditApplyRequest r;
    r.run_id = reader.required_string("run_id");
    r.finding_ids = reader.required_string_list("finding_ids");
    reader.finish();
    return r;
  }
};

struct AuditHistoryQuery {
  std::optional<std::string> scope;
  std::optional<std::string> project_id;
  std::int64_t limit = 20;

  static AuditHistoryQuery read(const Request& request) {
    ObjectReader reader(query_object(request), "", InputMode::text);
    AuditHistoryQuery q;
    q.scope = reader.optional_enum("scope", AUDIT_SCOPES);
    q.project_id = reader.optional_string("project_id");
    q.limit = reader.int_or("limit", 20, NumberRule{.ge = 1, .le = 100});
    reader.finish();
    return q;
  }
};

AuditService audit_service(const AuditRouteDeps& deps) {
  required_service(deps.memory_store), required_service(deps.vector_store), required_service(deps.model_client);
  auto client = deps.model_client;
  GenerateTextFn generate = [client](std::string model, std::string prompt, std::optional<std::string> system,
                                     std::optional<std::string> format) {
    return client->generate(std::move(model), std::move(prompt), std::move(system), std::move(format));
  };
  EmbedTextFn embed = [client](std::string text) { return client->embed(std::move(text)); };
  AuditService::Options options;
  options.model = required_service(deps.settings).context_model;
  return AuditService(deps.memory_store, deps.vector_store, std::move(generate), std::move(embed), std::move(options),
                      deps.drop_recall_answers);
}

ojson run_summary(const AuditHistoryEntry& entry) {
  ojson j;
  j["id"] = entry.id;
  j["scope"] = entry.scope;
  j["project_id"] = entry.project_id ? ojson(*entry.project_id) : ojson(nullptr);
  j["finding_counts"] = entry.finding_counts;
  j["memories_analyzed"] = entry.memories_analyzed;
  j["run_at"] = entry.run_at;
  return j;
}

Task<Response> suppress(const AuditRouteDeps& deps, Request& request) {
  auto body = AuditSuppressRequest::from_json(request.body_json);
  auto service = audit_service(deps);
  co_await service.suppress_finding(std::move(body.scope), std::move(body.finding_fingerprint), std::move(body.reason),
                                    std::move(body.project_id));
  co_return Response::empty(204);
}

Task<Response> merge(const AuditRouteDeps& deps, Request& request) {
  auto body = AuditMergeRequest::from_json(request.body_json);
  if (body.memory_ids.size() < 2) throw HttpError(400, "Need at least two memory IDs");
  auto service = audit_service(deps);
  std::optional<MergeOutcome> outcome;
  std::optional<std::string> too_few;
  try {
    outcome = co_await service.merge_memories(body.memory_ids);
  } catch (const MergeTooFewError& e) {
    too_few = e.what();
  }
  if (too_few) throw HttpError(400, *too_few);
  publish_memories_archived(deps.broadcaster, outcome->archived_ids);
  ojson answer;
  answer["merged_id"] = outcome->merged_id;
  answer["archived_ids"] = outcome->archived_ids;
  co_return Response::json(answer);
}

Task<Response> apply(const AuditRouteDeps& deps, Request& request) {
  auto body = AuditApplyRequest::from_json(request.body_json);
  if (body.finding_ids.empty()) throw HttpError(400, "finding_ids must not be empty");
  auto service = audit_service(deps);
  std::vector<AuditApplyAction> actions;
  bool unknown_run = false;
  try {
    actions = co_await service.apply_findings(body.run_id, body.finding_ids);
  } catch (const AuditRunNotFoundError&) {
    unknown_run = true;
  }
  if (unknown_run) throw HttpError(404, "Audit run not found");

  std::int64_t applied = 0;
  ojson list = ojson::array();
  for (const auto& action : actions) {
    if (action.action != "skipped") ++applied;
    list.push_back(action.to_json());
  }
  for (const auto& action : actions) {
    if (action.action == "archived") publish_memories_archived(deps.broadcaster, action.memory_ids);
  }
  ojson answer;
  answer["run_id"] = body.run_id;
  answer["actions"] = std::move(list);
  answer["applied"] = applied;
  answer["skipped"] = static_cast<std::int64_t>(actions.size()) - applied;
  co_return Response::json(answer);
}

Task<Response> consolidate(const AuditRouteDeps& deps, Request& request) {
  ObjectReader reader(request.body_json, "ConsolidateRequest");
  auto project = reader.optional_string("project");
  reader.finish();
  const bool named = project && !project->empty();
  const std::string scope = named ? "project" : "global";
  std::optional<std::string> project_id;
  if (named) {
    try {
      project_id = (co_await required_service(deps.memory_store).resolve_project_id(*project)).id;
    } catch (const std::exception& e) {
      spdlog::warn("consolidate: cannot resolve project: {}", e.what());
    }
  }
  auto service = audit_service(deps);
  AuditResponse result = co_await service.run(scope, project_id);
  ojson answer;
  answer["run_id"] = result.run_id;
  answer["scope"] = result.scope;
  answer["finding_count"] = static_cast<std::int64_t>(result.findings.size());
  co_return Response::json(answer);
}

}  // namespace

void register_audit_routes(Router& router, const AuditRouteDeps& deps) {
  router.post("/api/v1/memories/audit", [deps](Request& request) -> Task<Response> {
    auto body = AuditRequest::from_json(request.body_json);
    auto service = audit_service(deps);
    AuditResponse result = co_await service.run(body.scope, body.project_id, body.skills, body.config_files);
    publish_live_event(deps.broadcaster, "audit_complete",
                       {{"run_id", result.run_id},
                        {"scope", result.scope},
                        {"finding_count", static_cast<std::int64_t>(result.findings.size())}});
    co_return Response::json(result.to_json());
  });

  router.get("/api/v1/memories/audit/history", [deps](Request& request) -> Task<Response> {
    RequestErrors errors;
    auto query = errors.read("query", [&] { return AuditHistoryQuery::read(request); });
    errors.throw_if_any();
    auto entries = co_await required_service(deps.memory_store)
                       .get_audit_history(query->scope, query->project_id, static_cast<int>(query->limit));
    ojson runs = ojson::array();
    for (const auto& entry : entries) runs.push_back(run_summary(entry));
    co_return Response::json(ojson{{"runs", std::move(runs)}});
  });

  router.get("/api/v1/memories/audit/{run_id}", [deps](Request& request) -> Task<Response> {
    const std::string run_id = request.path_params.at("run_id");
    auto record = co_await required_service(deps.memory_store).get_audit_run(run_id);
    if (!record) throw HttpError(404, "Audit run not found");
    AuditResponse answer;
    answer.run_id = record->id;
    answer.scope = record->scope;
    answer.project_id = record->project_id;
    if (record->findings.is_array()) {
      for (const auto& f : record->findings) answer.findings.push_back(AuditFinding::from_stored(f));
    }
    answer.memories_analyzed = record->memories_analyzed;
    answer.suppressed_count = record->suppressed_count;
    answer.run_at = record->run_at;
    co_return Response::json(answer.to_json());
  });

  router.post("/api/v1/memories/audit/suppress", [deps](Request& r) { return suppress(deps, r); });
  router.post("/api/v1/memories/audit/merge", [deps](Request& r) { return merge(deps, r); });
  router.post("/api/v1/memories/audit/apply", [deps](Request& r) { return apply(deps, r); });
  router.post("/api/v1/consolidate", [deps](Request& r) { return consolidate(deps, r); });
}

}  // namespace mnera
