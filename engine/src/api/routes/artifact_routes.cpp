// Context artifacts over HTTP: POST /api/v1/artifacts (park a text), GET /api/v1/artifacts/{id}
// (its metadata), POST /api/v1/artifacts/expand (a bounded slice), POST /api/v1/artifacts/cleanup
// (empty expired bodies) and GET /api/v1/artifacts/expansion-stats. References are bound to the
// caller's project: another project's artifact answers 403, an unknown one 404.
#include <chrono>

#include "api/http/request_validation.h"
#include "api/routes/artifact_texts.h"
#include "api/routes/live_events.h"
#include "api/routes/request_context.h"
#include "api/routes/resource_refs.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/validation.h"
#include "store/context_artifacts.h"
#include "store/memory_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

// How long an artifact's body stays available.
constexpr std::chrono::hours ARTIFACT_LIFETIME{24};
constexpr std::string_view ARTIFACT = "artifact";

Task<std::string> project_id_of(MemoryStore& store, std::string name) {
  std::optional<std::string> project = std::move(name);
  co_return (co_await store.resolve_project_id(std::move(project))).id;
}

// The record with its availability as of now.
ArtifactCreateResponse with_current_availability(ArtifactCreateResponse artifact) {
  artifact.availability = artifact_availability(artifact.expires_at);
  return artifact;
}

// 403 when the artifact lives in another project, else 404.
Task<void> throw_not_in_project(MemoryStore& store, std::string artifact_id) {
  std::string id = artifact_id;
  auto elsewhere = co_await store.get_artifact_by_id_any_project(std::move(id));
  if (elsewhere) throw HttpError(403, forbidden_detail(ARTIFACT, artifact_id));
  throw HttpError(404, missing_detail(ARTIFACT, artifact_id));
}

// ---- POST /api/v1/artifacts ----

struct ArtifactCreateRequest {
  std::string project;
  std::string content;
  std::string media_type;
  ArtifactSource source;

  static ArtifactCreateRequest read(const ojson& body) {
    ObjectReader reader(body, "ArtifactCreateRequest");
    ArtifactCreateRequest r;
    r.project = reader.required_string("project");
    r.content = reader.required_string("content");
    r.media_type = reader.string_or("media_type", "text/plain");
    r.source.receipt_id = reader.optional_string("source_receipt_id");
    r.source.run_id = reader.optional_string("source_run_id");
    r.source.task_id = reader.optional_string("source_task_id");
    r.source.attempt_number = reader.optional_int("source_attempt_number");
    reader.finish();
    return r;
  }
};

// The upload of a request's text: canonical line ends, secrets redacted, counts and lifetime.
ArtifactUpload upload_of(ArtifactCreateRequest request, std::string project_id) {
  auto [canonical, redactions] = redact_sensitive_content_with_count(canonicalize_artifact_content(request.content));
  Instant created = std::chrono::floor<std::chrono::seconds>(now_utc());
  ArtifactUpload upload;
  upload.project_id = std::move(project_id);
  upload.media_type = std::move(request.media_type);
  upload.content_digest = sha256_hex(canonical);
  upload.byte_count = static_cast<std::int64_t>(canonical.size());
  upload.line_count =
      canonical.empty() ? 0 : static_cast<std::int64_t>(std::count(canonical.begin(), canonical.end(), '\n')) + 1;
  upload.token_count = token_estimate(canonical);
  upload.redaction_count = static_cast<std::int64_t>(redactions);
  upload.created_at = format_offset(created);
  upload.expires_at = format_offset(created + ARTIFACT_LIFETIME);
  upload.canonical_content = std::move(canonical);
  upload.source = std::move(request.source);
  return upload;
}

ojson artifact_event(const ArtifactCreateResponse& a) {
  ojson p = ojson::object();
  p["artifact_id"] = a.artifact_id;
  p["artifact_uri"] = a.artifact_uri;
  p["project_id"] = a.project_id;
  p["content_digest"] = a.content_digest;
  p["media_type"] = a.media_type;
  p["byte_count"] = a.byte_count;
  p["line_count"] = a.line_count;
  p["token_count"] = a.token_count;
  p["redaction_count"] = a.redaction_count;
  p["availability"] = a.availability;
  return p;
}

ojson rejection_event(const ArtifactQuotaExceededError& error, const std::string& project_id) {
  ojson p = ojson::object();
  p["scope"] = error.scope();
  p["limit"] = error.limit();
  p["current_count"] = error.current_count();
  p["reason_code"] = error.as_detail()["code"];
  p["project_id"] = project_id;
  return p;
}

Task<Response> create_artifact(const ArtifactRouteDeps& deps, Request& request) {
  auto create = ArtifactCreateRequest::read(request.body_json);
  MemoryStore& store = required_service(deps.memory_store);
  std::string project_id = co_await project_id_of(store, create.project);

  // Canonical line ends, redaction, digest and counts take milliseconds for a long text.
  ArtifactUpload upload;
  if (create.content.size() <= REDACTION_INLINE_BYTES) {
    upload = upload_of(std::move(create), project_id);
  } else {
    auto prepare = [&create, &project_id] { return upload_of(std::move(create), project_id); };
    upload = co_await run_blocking(std::move(prepare));
  }
  ArtifactCreateResult result;
  try {
    result = co_await store.create_or_get_artifact(std::move(upload));
  } catch (const ArtifactQuotaExceededError& e) {
    publish_live_event(deps.broadcaster, "artifact_rejected", rejection_event(e, project_id));
    throw HttpError(507, e.as_detail());
  }
  auto artifact = with_current_availability(std::move(result.artifact));
  publish_live_event(deps.broadcaster, result.deduplicated ? "artifact_deduplicated" : "artifact_created",
                     artifact_event(artifact));
  co_return Response::json(artifact.to_json(), 201);
}

// ---- GET /api/v1/artifacts/{artifact_id} ----

Task<Response> get_artifact(const ArtifactRouteDeps& deps, Request& request) {
  RequestErrors errors;
  auto project = errors.read("query", [&] {
    ObjectReader reader(query_object(request), "", InputMode::text);
    auto name = reader.required_string("project");
    reader.finish();
    return name;
  });
  errors.throw_if_any();

  MemoryStore& store = required_service(deps.memory_store);
  std::string project_id = co_await project_id_of(store, *project);
  std::string artifact_id = request.path_param("artifact_id");
  std::string id = artifact_id;
  auto artifact = co_await store.get_artifact_by_id(project_id, std::move(id));
  if (!artifact) co_await throw_not_in_project(store, artifact_id);
  co_return Response::json(with_current_availability(std::move(*artifact)).to_json());
}

// ---- POST /api/v1/artifacts/expand ----

struct ArtifactExpandRequest {
  std::string project;
  std::string artifact_uri;
  std::string selector;
  std::optional<std::int64_t> start_line;
  std::optional<std::int64_t> end_line;
  std::optional<std::int64_t> head_lines;
  std::optional<std::int64_t> tail_lines;
  std::optional<std::string> query;
  SliceLimits limits;
  std::string reason;

  static ArtifactExpandRequest read(const ojson& body) {
    ObjectReader reader(body, "ArtifactExpandRequest");
    ArtifactExpandRequest r;
    r.project = reader.required_string("project");
    r.artifact_uri = reader.required_string("artifact_uri");
    r.selector = reader.enum_or("selector", "line_range", ARTIFACT_EXPAND_SELECTORS);
    r.start_line = reader.optional_int("start_line", NumberRule{.ge = 1});
    r.end_line = reader.optional_int("end_line", NumberRule{.ge = 1});
    r.head_lines = reader.optional_int("head_lines", NumberRule{.ge = 1, .le = 200});
    r.tail_lines = reader.optional_int("tail_lines", NumberRule{.ge = 1, .le = 200});
    r.query = reader.optional_string("query");
    r.limits.max_lines = reader.int_or("max_lines", 200, NumberRule{.ge = 1, .le = 200});
    r.limits.max_bytes = reader.int_or("max_bytes", 8000, NumberRule{.ge = 1, .le = 8000});
    r.limits.max_tokens = reader.int_or("max_tokens", 2000, NumberRule{.ge = 1, .le = 2000});
    r.reason = reader.required_string("reason", StringRule{.min_length = 1});
    reader.finish();
    // The selector's own members are checked once every member is valid.
    if (auto problem = r.selector_problem()) {
      FieldError error;
      error.type = "value_error";
      error.msg = "Value error, " + *problem;
      error.input = body;
      error.ctx = {{"error", ojson::object()}};
      throw ValidationError({std::move(error)});
    }
    return r;
  }

  std::optional<std::string> selector_problem() const {
    if (selector == "line_range") {
      if (!start_line || !end_line) return "start_line and end_line are required for line_range";
      if (*end_line < *start_line) return "end_line must be greater than or equal to start_line";
    } else if (selector == "head_tail") {
      if (!head_lines || !tail_lines) return "head_lines and tail_lines are required for head_tail";
    } else if (!query || strip(*query).empty()) {
      return "query is required for search";
    }
    return std::nullopt;
  }
};

Task<std::optional<ArtifactExpansion>> expand_with(MemoryStore& store, ArtifactExpandRequest expand,
                                                   std::string project_id, std::string artifact_id) {
  if (expand.selector == "line_range") {
    co_return co_await store.expand_artifact_lines(std::move(project_id), std::move(artifact_id), *expand.start_line,
                                                   *expand.end_line, expand.limits);
  }
  if (expand.selector == "head_tail") {
    co_return co_await store.expand_artifact_head_tail(std::move(project_id), std::move(artifact_id),
                                                       *expand.head_lines, *expand.tail_lines, expand.limits);
  }
  std::string query = *expand.query;
  co_return co_await store.expand_artifact_search(std::move(project_id), std::move(artifact_id), std::move(query),
                                                  expand.limits);
}

Task<Response> expand_artifact(const ArtifactRouteDeps& deps, Request& request) {
  auto expand = ArtifactExpandRequest::read(request.body_json);
  MemoryStore& store = required_service(deps.memory_store);
  std::string project_id = co_await project_id_of(store, expand.project);
  std::string artifact_id = artifact_id_from_uri(expand.artifact_uri);
  auto started = std::chrono::steady_clock::now();

  ArtifactExpandRequest selection = expand;
  auto expansion = co_await expand_with(store, std::move(selection), project_id, artifact_id);
  if (!expansion) co_await throw_not_in_project(store, artifact_id);
  const ArtifactCreateResponse artifact = with_current_availability(std::move(expansion->artifact));
  if (artifact.availability == ARTIFACT_EXPIRED) throw HttpError(410, "Artifact expired");

  const ArtifactSlice& slice = expansion->slice;
  ojson body = ojson::object();
  body["schema_version"] = artifact.schema_version;
  body["artifact_uri"] = artifact.artifact_uri;
  body["content_digest"] = artifact.content_digest;
  body["content"] = slice.content;
  body["start_line"] = slice.start_line;
  body["end_line"] = slice.end_line;
  body["returned_line_count"] = slice.returned_line_count;
  body["byte_count"] = slice.byte_count;
  body["token_count"] = slice.token_count;
  body["truncated"] = slice.truncated;
  body["availability"] = artifact.availability;

  auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  co_await store.record_expansion_metrics(static_cast<std::int64_t>(latency), slice.token_count);

  ojson event = ojson::object();
  event["artifact_id"] = artifact.artifact_id;
  event["artifact_uri"] = artifact.artifact_uri;
  event["project_id"] = artifact.project_id;
  event["selector"] = expand.selector;
  event["reason"] = expand.reason;
  event["start_line"] = slice.start_line;
  event["end_line"] = slice.end_line;
  event["returned_line_count"] = slice.returned_line_count;
  event["byte_count"] = slice.byte_count;
  event["token_count"] = slice.token_count;
  event["truncated"] = slice.truncated;
  event["availability"] = artifact.availability;
  publish_live_event(deps.broadcaster, "artifact_expanded", std::move(event));
  co_return Response::json(body);
}

// ---- POST /api/v1/artifacts/cleanup ----

Task<Response> cleanup_artifacts(const ArtifactRouteDeps& deps, Request&) {
  MemoryStore& store = required_service(deps.memory_store);
  std::string now = route_timestamp_seconds();
  auto result = co_await store.cleanup_expired_artifact_bodies(std::move(now));
  for (const auto& expired : result.expired)
    publish_live_event(deps.broadcaster, "artifact_expired", expired.to_json());
  ojson counts = ojson::object();
  counts["scanned"] = result.scanned;
  counts["cleaned"] = result.cleaned;
  counts["already_deleted"] = result.already_deleted;
  publish_live_event(deps.broadcaster, "artifact_cleanup", counts);
  co_return Response::json(counts);
}

// ---- GET /api/v1/artifacts/expansion-stats ----

Task<Response> expansion_stats(const ArtifactRouteDeps& deps, Request&) {
  auto stats = co_await required_service(deps.memory_store).get_expansion_stats();
  co_return Response::json(stats.to_json());
}

}  // namespace

void register_artifact_routes(Router& router, const ArtifactRouteDeps& deps) {
  router.post("/api/v1/artifacts", [deps](Request& request) { return create_artifact(deps, request); });
  router.get("/api/v1/artifacts/expansion-stats", [deps](Request& request) { return expansion_stats(deps, request); });
  router.get("/api/v1/artifacts/{artifact_id}", [deps](Request& request) { return get_artifact(deps, request); });
  router.post("/api/v1/artifacts/expand", [deps](Request& request) { return expand_artifact(deps, request); });
  router.post(
      "/api/v1/artifacts/cleanup", [deps](Request& request) { return cleanup_artifacts(deps, request); },
      RouteOptions{BodyKind::None});
}

}  // namespace mnera
