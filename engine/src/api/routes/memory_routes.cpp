// The memory routes: remember, recall and search (the main road), and the smaller operations:
// forget, get, agent heartbeat, embeddings check, graph, timeline, share, cache check and stats,
// listing, resolve, embed and the hooks' observe.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "api/http/request_validation.h"
#include "api/http/router.h"
#include "api/routes/char_budget.h"
#include "api/routes/live_events.h"
#include "api/routes/memory_page_pieces.h"
#include "api/routes/memory_records.h"
#include "api/routes/memory_write.h"
#include "api/routes/request_context.h"
#include "api/routes/resource_refs.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "memory/memory_writer.h"
#include "memory/recall_service.h"
#include "model/tollvex_client.h"
#include "pipeline/query.h"
#include "recall_cache/semantic_cache.h"
#include "store/memory_store.h"
#include "vectors/vector_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

// Memories drawn as graph nodes.
constexpr int GRAPH_NODE_LIMIT = 1000;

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

Task<Response> remember(const MemoryRouteDeps& deps, Request& request) {
  RememberRequest body = RememberRequest::from_json(request.body_json);
  ProjectRef project = co_await required_service(deps.memory_store).resolve_project_id(body.project);
  MemoryWriteMetadata metadata{.memory_type = std::move(body.type),
                               .importance = body.importance == 0.0 ? 0.5 : body.importance,
                               .project = project.id,
                               .source_session = session_of(request),
                               .tags = std::move(body.tags)};
  // Named first: see run_on in common/async.h about temporaries inside co_await.
  MemoryWrite write{agent_of(request), std::move(body.content), std::nullopt, std::move(metadata)};
  IngestResult result = co_await write_memory(required_service(deps.ingest_consumer), std::move(write));
  std::optional<StoredMemoryRecord> stored = std::move(result.stored);
  if (!stored) stored = co_await required_service(deps.memory_store).find_memory_by_id(result.memory_id);
  if (!stored) throw HttpError(500, "Stored memory could not be loaded");

  RememberResponse answer{stored->id,         stored->content_hash, stored->memory_type,
                          stored->importance, result.duplicate,     result.secrets_stripped};
  ojson payload = answer.to_json();
  publish_live_event(deps.broadcaster, "memory_write", payload);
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
    RecallResponseModel answer{std::move(bounded.kept), result.total + result.shared_added,
                               result.query_ms,         bounded.truncated,
                               std::move(deferred),     result.retrieval_mode};
    return answer.to_json();
  }
  LeanRecallResponse answer{
      {}, result.total, result.query_ms, bounded.truncated, std::move(deferred), result.retrieval_mode};
  for (const auto& memory : bounded.kept) answer.memories.push_back(LeanMemory::of(memory));
  return answer.to_json();
}

Task<Response> recall(const MemoryRouteDeps& deps, Request& request) {
  RequestErrors errors;
  auto debug = errors.read("query", [&] {
    ObjectReader reader(query_object(request), "", InputMode::text);
    bool value = reader.bool_or("debug", false);
    reader.finish();
    return value;
  });
  auto body = errors.read("body", [&] { return RecallRequest::from_json(request.body_json); });
  errors.throw_if_any();

  RecallService& service = required_service(deps.recall_service);
  RecallQuery query{agent_of(request), std::move(body->query), body->limit, std::move(body->filter)};
  auto on_cache_check = [&deps](bool hit, std::optional<double> similarity) {
    publish_live_event(deps.broadcaster, "cache_check",
                       {{"hit", hit}, {"similarity", similarity ? ojson(*similarity) : ojson(nullptr)}});
  };
  RecallResult result = co_await service.recall(std::move(query), on_cache_check);
  co_return Response::json(recall_answer(std::move(result), *debug));
}

// ---- POST /api/v1/search ----

Task<Response> search(const MemoryRouteDeps& deps, Request& request) {
  SearchRequest body = SearchRequest::from_json(request.body_json);
  std::optional<std::string> project;
  if (body.filter && body.filter->has_project_id()) project = body.filter->project_id;
  const int page_size = project ? body.page_size : std::min(body.page_size, GLOBAL_SCOPE_LIMIT_MAX);

  SearchResponse page =
      co_await required_service(deps.query_service).search(body.query, body.page, page_size, body.filter);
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

Task<Response> forget(const MemoryRouteDeps& deps, Request& request) {
  ForgetRequest body = ForgetRequest::from_json(request.body_json);
  bool archived = co_await required_service(deps.memory_store).archive_memory(body.memory_id, route_timestamp());
  if (archived) {
    co_await required_service(deps.vector_store).mark_memory_archived(body.memory_id);
    publish_live_event(deps.broadcaster, "memory_archived", {{"memory_id", body.memory_id}});
  }
  co_return Response::json(ForgetResponse{archived, body.memory_id}.to_json());
}

Task<Response> get_by_id(const MemoryRouteDeps& deps, Request& request) {
  GetByIdRequest body = GetByIdRequest::from_json(request.body_json);
  auto memory = co_await required_service(deps.memory_store).find_memory_by_id(body.memory_id);
  if (memory && memory->is_archived && !body.include_archived) memory.reset();
  GetByIdResponse answer{memory, memory.has_value()};
  co_return Response::json(answer.to_json());
}

Task<Response> agent_heartbeat(const MemoryRouteDeps& deps, Request& request) {
  AgentHeartbeatRequest body = agent_heartbeat_from_json(request.body_json);
  co_await required_service(deps.memory_store).upsert_agent(body);
  publish_live_event(deps.broadcaster, "agent_connected", {{"id", body.id}, {"display_name", body.display_name}});
  co_return Response::empty(204);
}

Task<Response> embeddings_check(const MemoryRouteDeps& deps, Request&) {
  co_return Response::json(co_await required_service(deps.model_client).embeddings_check());
}

Task<Response> graph(const MemoryRouteDeps& deps, Request&) {
  // The nodes never show a memory's content: it is not read.
  MemoryPage page =
      co_await required_service(deps.memory_store).list_memory_outlines(std::nullopt, false, 1, GRAPH_NODE_LIMIT);
  auto agents = co_await required_service(deps.memory_store).list_active_agents();
  auto make = [records = std::move(page.records), agents = std::move(agents)] {
    return Response::json(graph_json(records, agents));
  };
  co_return co_await run_blocking(std::move(make));
}

Task<Response> timeline(const MemoryRouteDeps& deps, Request& request) {
  RequestErrors errors;
  auto query = errors.read("query", [&] { return TimelineQuery::from_query(request); });
  errors.throw_if_any();
  auto days = co_await required_service(deps.memory_store).memories_by_day(query->days);
  co_return Response::json(json_list(days));
}

Task<Response> share(const MemoryRouteDeps& deps, Request& request) {
  ShareRequest body = ShareRequest::from_json(request.body_json);
  auto memory = co_await required_service(deps.memory_store).find_memory_by_id(body.memory_id);
  if (!memory) throw HttpError(404, "Memory not found");

  std::vector<std::string> targets = body.target_agents;
  if (targets.empty()) {
    auto agents = co_await required_service(deps.memory_store).list_active_agents();
    for (const auto& agent : agents) targets.push_back(agent.id);
  }
  co_await required_service(deps.memory_store).create_memory_shares(body.memory_id, agent_of(request), targets);
  publish_live_event(deps.broadcaster, "memory_shared", {{"memory_id", body.memory_id}, {"shared_with", targets}});
  co_return Response::json(ShareResponse{true, std::move(targets)}.to_json());
}

Task<Response> cache_check(const MemoryRouteDeps& deps, Request& request) {
  CacheCheckRequest body = CacheCheckRequest::from_json(request.body_json);
  CacheCheckResponse answer;
  try {
    CacheLookupResult lookup = co_await required_service(deps.cache_service)
                                   .check(body.query, body.model, body.context_depth,
                                          required_service(deps.settings).cache_similarity_threshold);
    answer.hit = lookup.hit;
    answer.entry = std::move(lookup.entry);
    answer.similarity = lookup.similarity;
  } catch (const std::exception& e) {
    if (!is_model_failure(e)) throw;
    answer = CacheCheckResponse{false, std::nullopt, 0.0};
  }
  ojson payload = answer.to_json();
  publish_live_event(deps.broadcaster, "cache_check", payload);
  co_return Response::json(payload);
}

Task<Response> cache_stats(const MemoryRouteDeps& deps, Request&) {
  co_return Response::json((co_await required_service(deps.memory_store).get_cache_stats()).to_json());
}

Task<Response> list_memories(const MemoryRouteDeps& deps, Request& request) {
  RequestErrors errors;
  auto query = errors.read("query", [&] { return ListMemoriesQuery::from_query(request); });
  errors.throw_if_any();
  // The page is indexed here and its memories read and written a batch at a time as the client
  // takes the answer: a page of large memories never sits whole in the engine.
  MemoryPageIndex index = co_await required_service(deps.memory_store)
                              .index_memory_page(query->project_id, query->global_only, query->page, query->page_size);
  co_return Response::json_pieces(memory_page_pieces(deps.memory_store, *query, std::move(index)));
}

Task<Response> resolve_memory(const MemoryRouteDeps& deps, Request& request) {
  MemoryResolveRequest body = MemoryResolveRequest::from_json(request.body_json);
  ProjectRef project = co_await required_service(deps.memory_store).resolve_project_id(body.project);
  std::string memory_id = memory_id_from_uri(body.memory_uri);
  auto memory = co_await required_service(deps.memory_store).find_memory_by_id(memory_id);
  if (!memory) throw HttpError(404, missing_detail("memory", memory_id));
  if (memory->project_id != project.id) throw HttpError(403, forbidden_detail("memory", memory_id));

  MemoryResolveResponse answer = MemoryResolveResponse::of(*memory, body);
  co_return Response::json(answer.to_json());
}

Task<Response> embed(const MemoryRouteDeps& deps, Request& request) {
  EmbedRequest body = EmbedRequest::from_json(request.body_json);
  std::vector<float> vector;
  std::optional<std::string> model_failure;
  try {
    vector = co_await required_service(deps.model_client).embed(body.text);
  } catch (const TollvexClientError& e) {
    model_failure = e.what();
  }
  if (model_failure) throw HttpError(503, *model_failure);
  co_return Response::json({{"embedding", float_list_json(vector)}});
}

Task<Response> observe(const MemoryRouteDeps& deps, Request& request) {
  ObserveRequest body = ObserveRequest::from_json(request.body_json);
  Observation observation{agent_of(request, "hook"), std::move(body.project), std::move(body.content),
                          std::move(body.type),      std::move(body.tags),    std::move(body.session_id)};
  std::string status = co_await required_service(deps.ingest_consumer).observe(std::move(observation));
  co_return Response::json({{"status", status}}, 202);
}

// Binds a handler to the group's services: the router's handlers take the request only.
Handler bound(const MemoryRouteDeps& deps, Task<Response> (*handler)(const MemoryRouteDeps&, Request&)) {
  return [deps, handler](Request& request) { return handler(deps, request); };
}

}  // namespace

// Declared in api/routes/routes.h.
void register_memory_routes(Router& router, const MemoryRouteDeps& deps) {
  router.post("/api/v1/remember", bound(deps, remember));
  router.post("/api/v1/recall", bound(deps, recall));
  router.post("/api/v1/search", bound(deps, search));
  router.post("/api/v1/forget", bound(deps, forget));
  router.post("/api/v1/get", bound(deps, get_by_id));
  router.post("/api/v1/agents/heartbeat", bound(deps, agent_heartbeat));
  router.get("/api/v1/embeddings/check", bound(deps, embeddings_check));
  router.get("/api/v1/graph", bound(deps, graph));
  router.get("/api/v1/memories/timeline", bound(deps, timeline));
  router.post("/api/v1/share", bound(deps, share));
  router.post("/api/v1/cache/check", bound(deps, cache_check));
  router.get("/api/v1/cache/stats", bound(deps, cache_stats));
  router.get("/api/v1/memories", bound(deps, list_memories));
  router.post("/api/v1/memories/resolve", bound(deps, resolve_memory));
  router.post("/api/v1/embed", bound(deps, embed));
  router.post("/api/v1/observe", bound(deps, observe));
}

}  // namespace mnera
