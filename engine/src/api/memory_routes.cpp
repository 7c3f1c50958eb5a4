// The memory routes: remember, recall and search (the main road), and the smaller operations:
// forget, get, agent heartbeat, embeddings check, graph, timeline, share, cache check and stats,
// listing, resolve, embed and the hooks' observe.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "api/memory_records.h"
#include "api/memory_write.h"
#include "api/http/request_validation.h"
#include "api/routes/rest.h"
#include "api/routes/app_state.h"
#include "api/http/router.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "consumers/ingest.h"
#include "runtime/main.h"
#include "store/memory_store.h"
#include "pipeline/query.h"
#include "consumers/recall_service.h"
#include "cache/semantic_cache.h"
#include "model/tollvex_client.h"
#include "vectors/vector_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

// Memories drawn as graph nodes.
constexpr int GRAPH_NODE_LIMIT = 1000;

std::shared_ptr<RuntimeServices> runtime_of(const AppState& state) {
  if (!state.runtime) throw HttpError(503, "runtime is not initialized");
  return state.runtime;
}

// Caller headers as they may reach stored records: invalid UTF-8 becomes U+FFFD.
std::string agent_of(const Request& request, std::string_view fallback = "rest-api") {
  return repair_utf8(caller_agent_id(request, fallback));
}
std::optional<std::string> session_of(const Request& request) {
  auto session = caller_session_id(request);
  if (session) *session = repair_utf8(*session);
  return session;
}

template <class T>
ojson json_list(const std::vector<T>& items) {
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// ---- POST /api/v1/remember ----

Task<Response> remember(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  RememberRequest body = RememberRequest::from_json(request.body_json);
  ProjectRef project = co_await runtime->memory_store->resolve_project_id(body.project);
  MemoryWriteMetadata metadata{.memory_type = std::move(body.type),
                               .importance = body.importance == 0.0 ? 0.5 : body.importance,
                               .project = project.id,
                               .source_session = session_of(request),
                               .tags = std::move(body.tags)};
  // Named first: see run_on in common/async.h about temporaries inside co_await.
  MemoryWrite write{agent_of(request), std::move(body.content), std::nullopt, std::move(metadata)};
  IngestResult result = co_await write_memory(*runtime->ingest_consumer, std::move(write));
  std::optional<StoredMemoryRecord> stored = std::move(result.stored);
  if (!stored) stored = co_await runtime->memory_store->find_memory_by_id(result.memory_id);
  if (!stored) throw HttpError(500, "Stored memory could not be loaded");

  RememberResponse answer{stored->id,         stored->content_hash, stored->memory_type,
                          stored->importance, result.duplicate,     result.secrets_stripped};
  ojson payload = answer.to_json();
  publish_live_event(state, "memory_write", payload);
  co_return Response::json(payload);
}

// ---- POST /api/v1/recall ----

// The answer within the character budget: lean items (a cache hit is always lean), or with the
// query flag `debug` the scored memories. Dropped memories of the project are deferred.
ojson recall_answer(RecallResult result, bool debug) {
  if (result.cached) {
    auto bounded = bound_by_char_budget(std::move(*result.cached));
    LeanRecallResponse answer{std::move(bounded.kept), result.total, 0, bounded.truncated, {}, result.retrieval_mode};
    return answer.to_json();
  }
  auto bounded = bound_by_char_budget(std::move(result.memories));
  auto deferred = deferred_refs(bounded.dropped, std::optional<std::string>(result.project));
  if (debug) {
    RecallResponseModel answer{std::move(bounded.kept), result.total + result.shared_added, result.query_ms,
                               bounded.truncated,       std::move(deferred),                  result.retrieval_mode};
    return answer.to_json();
  }
  LeanRecallResponse answer{{}, result.total, result.query_ms, bounded.truncated, std::move(deferred),
                            result.retrieval_mode};
  for (const auto& memory : bounded.kept) answer.memories.push_back(LeanMemory::of(memory));
  return answer.to_json();
}

Task<Response> recall(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  RequestErrors errors;
  auto debug = errors.read("query", [&] {
    ObjectReader reader(query_object(request), "", InputMode::text);
    bool value = reader.bool_or("debug", false);
    reader.finish();
    return value;
  });
  auto body = errors.read("body", [&] { return RecallRequest::from_json(request.body_json); });
  errors.throw_if_any();

  RecallService service({runtime->memory_store, runtime->vector_store, runtime->query_service,
                         runtime->cache_service, runtime->settings->cache_similarity_threshold});
  RecallQuery query{agent_of(request), std::move(body->query), body->limit, std::move(body->filter)};
  auto on_cache_check = [&state](bool hit, std::optional<double> similarity) {
    publish_live_event(state, "cache_check", {{"hit", hit}, {"similarity", similarity ? ojson(*similarity) : ojson(nullptr)}});
  };
  RecallResult result = co_await service.recall(std::move(query), on_cache_check);
  co_return Response::json(recall_answer(std::move(result), *debug));
}

// ---- POST /api/v1/search ----

Task<Response> search(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  SearchRequest body = SearchRequest::from_json(request.body_json);
  std::optional<std::string> project;
  if (body.filter && body.filter->has_project_id()) project = body.filter->project_id;
  const int page_size = project ? body.page_size : std::min(body.page_size, GLOBAL_SCOPE_LIMIT_MAX);

  SearchResponse page = co_await runtime->query_service->search(body.query, body.page, page_size, body.filter);
  auto bounded = bound_by_char_budget(std::move(page.memories));

  SearchResponseModel answer;
  answer.deferred = deferred_refs(bounded.dropped, project);
  answer.memories = std::move(bounded.kept);
  answer.total = page.total;
  answer.page = page.page;
  answer.page_size = page.page_size;
  answer.has_more = page.has_more;
  answer.truncated = bounded.truncated;
  answer.retrieval_mode = page.retrieval_mode;
  co_return Response::json(answer.to_json());
}

// ---- the smaller memory operations ----

Task<Response> forget(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  ForgetRequest body = ForgetRequest::from_json(request.body_json);
  bool archived = co_await runtime->memory_store->archive_memory(body.memory_id, route_timestamp());
  if (archived) {
    co_await runtime->vector_store->mark_memory_archived(body.memory_id);
    publish_live_event(state, "memory_archived", {{"memory_id", body.memory_id}});
  }
  co_return Response::json(ForgetResponse{archived, body.memory_id}.to_json());
}

Task<Response> get_by_id(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  GetByIdRequest body = GetByIdRequest::from_json(request.body_json);
  auto memory = co_await runtime->memory_store->find_memory_by_id(body.memory_id);
  if (memory && memory->is_archived && !body.include_archived) memory.reset();
  GetByIdResponse answer{memory, memory.has_value()};
  co_return Response::json(answer.to_json());
}

Task<Response> agent_heartbeat(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  AgentHeartbeatRequest body = agent_heartbeat_from_json(request.body_json);
  co_await runtime->memory_store->upsert_agent(body);
  publish_live_event(state, "agent_connected", {{"id", body.id}, {"display_name", body.display_name}});
  co_return Response::empty(204);
}

Task<Response> embeddings_check(AppState& state, Request&) {
  auto runtime = runtime_of(state);
  co_return Response::json(co_await runtime->ollama_client->embeddings_check());
}

Task<Response> graph(AppState& state, Request&) {
  auto runtime = runtime_of(state);
  MemoryPage page = co_await runtime->memory_store->list_memories(std::nullopt, false, 1, GRAPH_NODE_LIMIT);
  auto agents = co_await runtime->memory_store->list_active_agents();

  co_return Response::json(graph_json(page.records, agents));
}

Task<Response> timeline(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  RequestErrors errors;
  auto query = errors.read("query", [&] { return TimelineQuery::from_query(request); });
  errors.throw_if_any();
  auto days = co_await runtime->memory_store->memories_by_day(query->days);
  co_return Response::json(json_list(days));
}

Task<Response> share(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  ShareRequest body = ShareRequest::from_json(request.body_json);
  auto memory = co_await runtime->memory_store->find_memory_by_id(body.memory_id);
  if (!memory) throw HttpError(404, "Memory not found");

  std::vector<std::string> targets = body.target_agents;
  if (targets.empty()) {
    auto agents = co_await runtime->memory_store->list_active_agents();
    for (const auto& agent : agents) targets.push_back(agent.id);
  }
  co_await runtime->memory_store->create_memory_shares(body.memory_id, agent_of(request), targets);
  publish_live_event(state, "memory_shared", {{"memory_id", body.memory_id}, {"shared_with", targets}});
  co_return Response::json(ShareResponse{true, std::move(targets)}.to_json());
}

Task<Response> cache_check(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  CacheCheckRequest body = CacheCheckRequest::from_json(request.body_json);
  CacheCheckResponse answer;
  try {
    CacheLookupResult lookup = co_await runtime->cache_service->check(
        body.query, body.model, body.context_depth, runtime->settings->cache_similarity_threshold);
    answer.hit = lookup.hit;
    answer.entry = std::move(lookup.entry);
    answer.similarity = lookup.similarity;
  } catch (const std::exception& e) {
    if (!is_model_failure(e)) throw;
    answer = CacheCheckResponse{false, std::nullopt, 0.0};
  }
  ojson payload = answer.to_json();
  publish_live_event(state, "cache_check", payload);
  co_return Response::json(payload);
}

Task<Response> cache_stats(AppState& state, Request&) {
  auto runtime = runtime_of(state);
  co_return Response::json((co_await runtime->memory_store->get_cache_stats()).to_json());
}

Task<Response> list_memories(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  RequestErrors errors;
  auto query = errors.read("query", [&] { return ListMemoriesQuery::from_query(request); });
  errors.throw_if_any();
  MemoryPage page = co_await runtime->memory_store->list_memories(query->project_id, query->global_only, query->page,
                                                                  query->page_size);
  ListMemoriesResponse answer;
  answer.memories = std::move(page.records);
  answer.total = page.total;
  answer.page = query->page;
  answer.page_size = query->page_size;
  answer.has_more = static_cast<std::int64_t>(query->page) * query->page_size < page.total;
  co_return Response::json(answer.to_json());
}

Task<Response> resolve_memory(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  MemoryResolveRequest body = MemoryResolveRequest::from_json(request.body_json);
  ProjectRef project = co_await runtime->memory_store->resolve_project_id(body.project);
  std::string memory_id = memory_id_from_uri(body.memory_uri);
  auto memory = co_await runtime->memory_store->find_memory_by_id(memory_id);
  if (!memory) throw HttpError(404, missing_detail("memory", memory_id));
  if (memory->project_id != project.id) throw HttpError(403, forbidden_detail("memory", memory_id));

  MemoryResolveResponse answer = MemoryResolveResponse::of(*memory, body);
  co_return Response::json(answer.to_json());
}

Task<Response> embed(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  EmbedRequest body = EmbedRequest::from_json(request.body_json);
  std::vector<float> vector;
  std::optional<std::string> model_failure;
  try {
    vector = co_await runtime->ollama_client->embed(body.text);
  } catch (const TollvexClientError& e) {
    model_failure = e.what();
  }
  if (model_failure) throw HttpError(503, *model_failure);
  co_return Response::json({{"embedding", float_list_json(vector)}});
}

Task<Response> observe(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  ObserveRequest body = ObserveRequest::from_json(request.body_json);
  Observation observation{agent_of(request, "hook"), std::move(body.project), std::move(body.content),
                          std::move(body.type),      std::move(body.tags),    std::move(body.session_id)};
  std::string status = co_await runtime->ingest_consumer->observe(std::move(observation));
  co_return Response::json({{"status", status}}, 202);
}

// Binds a handler to the state: the router's handlers take the request only.
Handler bound(AppState& state, Task<Response> (*handler)(AppState&, Request&)) {
  return [&state, handler](Request& request) { return handler(state, request); };
}

}  // namespace

// Declared in api/routes.h.
void register_memory_routes(Router& router, AppState& state) {
  router.post("/api/v1/remember", bound(state, remember));
  router.post("/api/v1/recall", bound(state, recall));
  router.post("/api/v1/search", bound(state, search));
  router.post("/api/v1/forget", bound(state, forget));
  router.post("/api/v1/get", bound(state, get_by_id));
  router.post("/api/v1/agents/heartbeat", bound(state, agent_heartbeat));
  router.get("/api/v1/embeddings/check", bound(state, embeddings_check));
  router.get("/api/v1/graph", bound(state, graph));
  router.get("/api/v1/memories/timeline", bound(state, timeline));
  router.post("/api/v1/share", bound(state, share));
  router.post("/api/v1/cache/check", bound(state, cache_check));
  router.get("/api/v1/cache/stats", bound(state, cache_stats));
  router.get("/api/v1/memories", bound(state, list_memories));
  router.post("/api/v1/memories/resolve", bound(state, resolve_memory));
  router.post("/api/v1/embed", bound(state, embed));
  router.post("/api/v1/observe", bound(state, observe));
}

}  // namespace mnera
