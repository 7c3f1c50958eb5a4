// Corpus upkeep over HTTP: pruning (explicit thresholds or the automatic profile), archiving and
// deleting memories in batches, and the three reasoning passes. Each request builds its service
// over the engine's stores and model client. The services that archive or delete memories (the
// pruning service, the memory writer) drop the cached recall answers, so a recall never answers
// with a memory that is gone. Every memory archived or deleted is published as a live event
// (memory_archived, memory_deleted), and so is an insight that a reasoning pass stored.
#include <spdlog/spdlog.h>

#include "api/http/router.h"
#include "api/routes/live_events.h"
#include "api/routes/request_context.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/validation.h"
#include "corpus/prune.h"
#include "corpus/reasoning.h"
#include "memory/memory_writer.h"
#include "model/tollvex_client.h"
#include "store/memory_store.h"
#include "vectors/vector_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

constexpr int REASONING_DEFAULT_LIMIT = 40;
constexpr int REASONING_MIN_LIMIT = 5;
constexpr int REASONING_MAX_LIMIT = 200;

// The body of a route whose members all have defaults: an empty body reads as {}.
const ojson& body_or_empty(const Request& request) {
  static const ojson empty = ojson::object();
  return request.body_json.is_null() ? empty : request.body_json;
}

// An empty project id names no project.
std::optional<std::string> project_or_none(std::optional<std::string> project_id) {
  if (project_id && project_id->empty()) return std::nullopt;
  return project_id;
}

PruneOptions read_prune_body(const ojson& body) {
  ObjectReader reader(body, "PruneBody");
  PruneOptions options;
  options.min_age_days = reader.int_or("min_age_days", 30, {.ge = 1});
  options.min_importance = reader.float_or("min_importance", 0.0, {.ge = 0.0, .le = 1.0});
  options.max_importance = reader.float_or("max_importance", 0.25, {.ge = 0.0, .le = 1.0});
  options.max_access_count = reader.int_or("max_access_count", 1, {.ge = 0});
  options.dedup_threshold = reader.float_or("dedup_threshold", 0.97, {.ge = 0.5, .le = 1.0});
  options.dry_run = reader.bool_or("dry_run", false);
  options.project_id = project_or_none(reader.optional_string("project_id"));
  options.include_tags = reader.optional_string_list("include_tags");
  reader.finish();
  return options;
}

std::vector<std::string> read_ids(const ojson& body, std::string_view class_name) {
  ObjectReader reader(body, class_name);
  std::vector<std::string> ids = reader.required_string_list("ids");
  reader.finish();
  return ids;
}

struct ReasoningBody {
  std::optional<std::string> project_id;
  int limit = REASONING_DEFAULT_LIMIT;

  static ReasoningBody from_json(const ojson& body) {
    ObjectReader reader(body, "ReasoningBody");
    ReasoningBody out;
    out.project_id = project_or_none(reader.optional_string("project_id"));
    out.limit = static_cast<int>(
        reader.int_or("limit", REASONING_DEFAULT_LIMIT, {.ge = REASONING_MIN_LIMIT, .le = REASONING_MAX_LIMIT}));
    reader.finish();
    return out;
  }
};

PruneService prune_service(const CorpusRouteDeps& deps) {
  required_service(deps.memory_store), required_service(deps.vector_store), required_service(deps.model_client);
  auto client = deps.model_client;
  EmbedTextFn embed = [client](std::string text) { return client->embed(std::move(text)); };
  return PruneService(deps.memory_store, deps.vector_store, std::move(embed), deps.generate_id,
                      deps.drop_recall_answers);
}

ReasoningService reasoning_service(const CorpusRouteDeps& deps) {
  required_service(deps.memory_store), required_service(deps.vector_store), required_service(deps.model_client);
  auto client = deps.model_client;
  EmbedTextFn embed = [client](std::string text) { return client->embed(std::move(text)); };
  GenerateTextFn generate = [client](std::string model, std::string prompt, std::optional<std::string> system,
                                     std::optional<std::string> format) {
    return client->generate(std::move(model), std::move(prompt), std::move(system), std::move(format));
  };
  return ReasoningService(deps.memory_store, deps.vector_store, std::move(generate),
                          required_service(deps.settings).context_model, std::move(embed), deps.generate_id);
}

Task<Response> run_prune(const CorpusRouteDeps& deps, PruneOptions options) {
  PruneService service = prune_service(deps);
  PruneResult result = co_await service.run(std::move(options));
  if (!result.dry_run && result.archived_any()) {
    std::vector<std::string> archived = result.archived_stale;
    archived.insert(archived.end(), result.archived_dupes.begin(), result.archived_dupes.end());
    publish_memories_archived(deps.broadcaster, archived);
  }
  co_return Response::json(result.to_json());
}

// ---- POST /api/v1/memories/prune, /api/v1/memories/prune/auto ----

Task<Response> prune(const CorpusRouteDeps& deps, Request& request) {
  PruneOptions options = read_prune_body(body_or_empty(request));
  co_return co_await run_prune(deps, std::move(options));
}

Task<Response> prune_auto(const CorpusRouteDeps& deps, Request& request) {
  ObjectReader reader(body_or_empty(request), "AutoPruneBody");
  bool dry_run = reader.bool_or("dry_run", false);
  reader.finish();
  co_return co_await run_prune(deps, PruneOptions::automatic(dry_run));
}

// ---- POST /api/v1/memories/archive-batch, /api/v1/memories/delete-batch ----

Task<Response> archive_batch(const CorpusRouteDeps& deps, Request& request) {
  std::vector<std::string> ids = read_ids(request.body_json, "ArchiveBatchBody");
  std::vector<std::string> archived =
      co_await required_service(deps.ingest_consumer).archive_memories(std::move(ids), route_timestamp());
  publish_memories_archived(deps.broadcaster, archived);
  co_return Response::json({{"archived_count", archived.size()}, {"archived_ids", archived}});
}

Task<Response> delete_batch(const CorpusRouteDeps& deps, Request& request) {
  std::vector<std::string> ids = read_ids(request.body_json, "DeleteBatchBody");
  std::vector<std::string> deleted = co_await required_service(deps.ingest_consumer).delete_memories(std::move(ids));
  publish_memories_deleted(deps.broadcaster, deleted);
  co_return Response::json({{"deleted_count", deleted.size()}, {"deleted_ids", deleted}});
}

// ---- POST /api/v1/reasoning/{synthesize,patterns,contradictions} ----

// One reasoning pass (`ReasoningService::synthesize`, `extract_patterns` or
// `detect_contradictions`) with the body's project and limit.
template <auto Pass>
Task<Response> reasoning_route(const CorpusRouteDeps& deps, Request& request) {
  ReasoningBody body = ReasoningBody::from_json(body_or_empty(request));
  ReasoningService service = reasoning_service(deps);
  auto result = co_await (service.*Pass)(body.project_id, body.limit);
  if constexpr (requires { result.memory_id; }) {
    if (result.memory_id) {
      auto stored = co_await required_service(deps.memory_store).find_memory_by_id(*result.memory_id);
      if (stored) publish_memory_write(deps.broadcaster, *stored, false, false);
    }
  }
  co_return Response::json(result.to_json());
}

Handler bound(const CorpusRouteDeps& deps, Task<Response> (*handler)(const CorpusRouteDeps&, Request&)) {
  return [deps, handler](Request& request) { return handler(deps, request); };
}

}  // namespace

// Declared in api/routes/routes.h.
void register_corpus_routes(Router& router, const CorpusRouteDeps& deps) {
  const RouteOptions optional_body{BodyKind::OptionalJson};
  router.post("/api/v1/memories/prune", bound(deps, prune), optional_body);
  router.post("/api/v1/memories/prune/auto", bound(deps, prune_auto), optional_body);
  router.post("/api/v1/memories/archive-batch", bound(deps, archive_batch));
  router.post("/api/v1/memories/delete-batch", bound(deps, delete_batch));
  router.post("/api/v1/reasoning/synthesize", bound(deps, reasoning_route<&ReasoningService::synthesize>),
              optional_body);
  router.post("/api/v1/reasoning/patterns", bound(deps, reasoning_route<&ReasoningService::extract_patterns>),
              optional_body);
  router.post("/api/v1/reasoning/contradictions",
              bound(deps, reasoning_route<&ReasoningService::detect_contradictions>), optional_body);
}

}  // namespace mnera
