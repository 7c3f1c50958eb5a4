// The memory routes: remember, recall and search (the main road), and the smaller operations:
// forget, get, agent heartbeat, embeddings check, graph, timeline, share, cache check and stats,
// listing, resolve, embed and the hooks' observe.
#include <algorithm>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "api/memory_records.h"
#include "api/request_validation.h"
#include "api/rest.h"
#include "api/app_state.h"
#include "api/router.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "consumers/ingest.h"
#include "runtime/main.h"
#include "cache/memory_cache.h"
#include "store/memory_store.h"
#include "pipeline/query.h"
#include "pipeline/secrets.h"
#include "cache/semantic_cache.h"
#include "model/tollvex_client.h"
#include "vectors/vector_store.h"

namespace mnera {

namespace {

using namespace asio::experimental::awaitable_operators;

using ojson = nlohmann::ordered_json;

// Lifetime of a cached recall answer.
constexpr std::int64_t RECALL_CACHE_TTL_SECONDS = 300;
// Context depth under which recall answers are cached.
constexpr std::int64_t RECALL_CACHE_CONTEXT_DEPTH = 1;
// Memories and the lifetime of an observe de-duplication key.
constexpr int OBSERVE_DEDUP_TTL_SECONDS = 900;
constexpr std::string_view OBSERVE_DEDUP_PREFIX = "mnera:observe-dedup:";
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

// A failure of the local-model service: its client's error or a time-out anywhere in the chain.
bool is_model_failure(const std::exception& e) {
  return dynamic_cast<const TollvexClientError*>(&e) != nullptr || is_timeout_in_chain(e);
}

template <class T>
ojson json_list(const std::vector<T>& items) {
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// ---- POST /api/v1/remember ----

// A route's write: a failure of the local-model service answers 503.
Task<IngestResult> write_memory(const RuntimeServices& runtime, MemoryWrite write) {
  std::optional<std::string> model_failure;
  try {
    co_return co_await runtime.ingest_consumer->write(std::move(write));
  } catch (const TollvexClientError& e) {
    model_failure = e.what();
  }
  throw HttpError(503, *model_failure);
}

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
  IngestResult result = co_await write_memory(*runtime, std::move(write));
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

// True when a recall filter names nothing but a project: only such recalls use the semantic
// cache, whose key holds the project alone (another filter must never get this answer).
bool cacheable_filter(const std::optional<MemoryFilterModel>& filter) {
  if (!filter) return true;
  return !filter->memory_type && !filter->has_source_agent() && !filter->date_range &&
         !filter->min_importance && !filter->has_tags() && !filter->include_archived;
}

// The pending shares of the caller, addressed to its name as sent or to the stable id derived
// from that name (the form a share "to all active agents" uses); each share once.
Task<std::vector<PendingShare>> pending_shares_of(std::shared_ptr<MemoryStore> store, std::string agent) {
  std::vector<PendingShare> shares = co_await store->fetch_pending_shares(agent);
  std::string stable_id = uuid5_dns(agent);
  if (stable_id != agent) {
    auto more = co_await store->fetch_pending_shares(stable_id);
    std::unordered_set<std::string> seen;
    for (const auto& share : shares) seen.insert(share.share_id);
    for (auto& share : more) {
      if (seen.insert(share.share_id).second) shares.push_back(std::move(share));
    }
  }
  co_return shares;
}

// The shared memories that are not already among `contents`, each memory once, in share order.
std::vector<StoredMemoryRecord> shared_memories_not_in(const std::vector<PendingShare>& shares,
                                                       const std::unordered_set<std::string>& contents) {
  std::vector<StoredMemoryRecord> out;
  std::unordered_set<std::string> ids;
  for (const auto& share : shares) {
    if (contents.contains(share.memory.content)) continue;
    if (!ids.insert(share.memory.id).second) continue;
    out.push_back(share.memory);
  }
  return out;
}

// The cached answer text: one lean item per recalled memory.
std::string recall_cache_text(const std::vector<ScoredMemoryRecord>& memories) {
  ojson items = ojson::array();
  for (const auto& memory : memories) items.push_back(LeanMemory::of(memory).to_json());
  return json_text(items);
}

// The answer of a cache hit, or nullopt when the cached text is not a list of lean items.
std::optional<LeanRecallResponse> answer_from_cache(const CachedQueryResult& entry,
                                                    const std::vector<PendingShare>& shares, int limit) {
  std::vector<LeanMemory> cached;
  try {
    ojson items = ojson::parse(entry.response_text);
    if (!items.is_array()) return std::nullopt;
    for (const auto& item : items) {
      LeanMemory memory = LeanMemory::from_json(item);
      memory.estimated_tokens = token_estimate(memory.content);
      cached.push_back(std::move(memory));
    }
  } catch (const std::exception& e) {
    spdlog::warn("Ignoring a damaged recall cache entry {}: {}", entry.id, e.what());
    return std::nullopt;
  }
  std::unordered_set<std::string> contents;
  for (const auto& memory : cached) contents.insert(memory.content);
  std::vector<LeanMemory> items;
  for (const auto& shared : shared_memories_not_in(shares, contents)) items.push_back(LeanMemory::of(shared));
  for (auto& memory : cached) items.push_back(std::move(memory));
  if (items.size() > static_cast<std::size_t>(limit)) items.resize(static_cast<std::size_t>(limit));

  LeanRecallResponse answer;
  answer.total = static_cast<std::int64_t>(items.size());
  auto bounded = bound_by_char_budget(std::move(items));
  answer.memories = std::move(bounded.kept);
  answer.truncated = bounded.truncated;
  answer.query_ms = 0;
  answer.retrieval_mode = std::string(RETRIEVAL_SEMANTIC);
  return answer;
}

// The recall's own writes start as its answer goes out: no commit holds the answer up.
void write_after_answer(asio::any_io_executor loop, const RuntimeServices& runtime, RecallActivity activity,
                        std::optional<std::vector<float>> question_vector) {
  start_recall_writes(std::move(loop), runtime.memory_store, runtime.vector_store, std::move(activity),
                      std::move(question_vector));
}

// A recall query's embedding: none for a blank query, and none (`failed`) when the model could not
// embed it, so the recall goes to keywords. Any other error is kept in `error`, not thrown, so that
// the shares read beside it are still delivered.
struct RecallEmbedding {
  std::optional<std::vector<float>> vector;
  bool failed = false;
  std::exception_ptr error;
};

Task<RecallEmbedding> embed_recall_query(std::shared_ptr<RuntimeServices> runtime, std::string trimmed) {
  RecallEmbedding embedded;
  if (trimmed.empty()) co_return embedded;
  try {
    embedded.vector = co_await runtime->query_service->embed_query(std::move(trimmed));
  } catch (const std::exception& e) {
    if (is_model_failure(e)) {
      spdlog::warn("Recall goes on without a query embedding: {}", e.what());
      embedded.failed = true;
    } else {
      embedded.error = std::current_exception();
    }
  }
  co_return embedded;
}

// A ranked recall started beside the cache lookup, so that a miss does not wait for the lookup and
// the recall one after the other. On a hit its answer is never read and it finishes on its own; it
// writes nothing. What it throws is kept for the reader.
class EarlyRecall {
 public:
  static std::shared_ptr<EarlyRecall> start(asio::any_io_executor loop, std::shared_ptr<RuntimeServices> runtime,
                                            std::string query, int limit, std::optional<MemoryFilterModel> filter,
                                            std::vector<float> embedding) {
    auto self = std::shared_ptr<EarlyRecall>(new EarlyRecall(loop));
    asio::co_spawn(loop,
                   run(self, std::move(runtime), std::move(query), limit, std::move(filter), std::move(embedding)),
                   asio::detached);
    return self;
  }

  // The recall's answer, once it is there.
  Task<RecallResponse> result() {
    if (!done_) co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error_) std::rethrow_exception(error_);
    co_return std::move(*response_);
  }

 private:
  explicit EarlyRecall(asio::any_io_executor loop) : ready_(loop, asio::steady_timer::time_point::max()) {}

  static Task<void> run(std::shared_ptr<EarlyRecall> self, std::shared_ptr<RuntimeServices> runtime,
                        std::string query, int limit, std::optional<MemoryFilterModel> filter,
                        std::vector<float> embedding) {
    try {
      self->response_ = co_await runtime->query_service->recall(std::move(query), limit, std::move(filter),
                                                                std::move(embedding), true, /*touch=*/false);
    } catch (...) {
      self->error_ = std::current_exception();
    }
    self->done_ = true;
    self->ready_.cancel();
  }

  std::optional<RecallResponse> response_;
  std::exception_ptr error_;
  bool done_ = false;
  asio::steady_timer ready_;  // cancelled when the recall is done
};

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

  const std::string trimmed = normalize_query(body->query);
  // 1. Shares are delivered by this request whatever follows. The query is embedded meanwhile: the
  // model is asked while the store reads the shares.
  // Named first: see run_on in common/async.h about temporaries inside co_await.
  Task<std::vector<PendingShare>> read_shares = pending_shares_of(runtime->memory_store, agent_of(request));
  Task<RecallEmbedding> embed = embed_recall_query(runtime, trimmed);
  auto [shares, embedded] = co_await (std::move(read_shares) && std::move(embed));
  if (!shares.empty()) {
    std::vector<std::string> ids;
    for (const auto& share : shares) ids.push_back(share.share_id);
    co_await runtime->memory_store->acknowledge_shares(std::move(ids));
  }

  if (embedded.error) std::rethrow_exception(embedded.error);

  // 2. Scope and limit.
  const std::optional<MemoryFilterModel>& filter = body->filter;
  const std::string project = filter && filter->has_project_id() ? *filter->project_id : std::string("global");
  const std::string cache_model = "recall:" + project;
  const int limit = project == "global" ? std::min(body->limit, GLOBAL_SCOPE_LIMIT_MAX) : body->limit;
  const bool use_cache = cacheable_filter(filter);

  auto loop = co_await asio::this_coro::executor;
  RecallActivity activity;
  // Each recall clears the recall answers that have expired, so reading alone never grows the cache.
  activity.drop_expired_at = format_offset(runtime->cache_service->now());
  std::optional<std::vector<float>> question_vector;

  // 3. One embedding for the cache lookup, the recall and the cache entry.
  std::optional<std::vector<float>> embedding = std::move(embedded.vector);
  const bool embedding_failed = embedded.failed;
  std::shared_ptr<EarlyRecall> early;
  if (!trimmed.empty()) {
    if (embedding && use_cache) {
      early = EarlyRecall::start(loop, runtime, body->query, limit, filter, *embedding);
      // A cache that cannot be asked is skipped: the recall itself still answers.
      std::optional<CacheLookupResult> lookup;
      std::string looked_up_at = format_offset(runtime->cache_service->now());
      try {
        lookup = co_await runtime->cache_service->find(trimmed, cache_model, RECALL_CACHE_CONTEXT_DEPTH,
                                                       runtime->settings->cache_similarity_threshold, embedding);
      } catch (const std::exception& e) {
        spdlog::warn("Recall skips the semantic cache: {}", e.what());
      }
      if (lookup) {
        activity.cache_hit = lookup->hit;
        activity.looked_up_at = std::move(looked_up_at);
        if (lookup->entry) activity.hit_entry_id = lookup->entry->id;
        publish_live_event(state, "cache_check",
                           {{"hit", lookup->hit},
                            {"similarity", lookup->similarity ? ojson(*lookup->similarity) : ojson(nullptr)}});
        if (lookup->hit && lookup->entry) {
          if (auto answer = answer_from_cache(*lookup->entry, shares, limit)) {
            Response response = Response::json(answer->to_json());
            write_after_answer(loop, *runtime, std::move(activity), std::nullopt);
            co_return response;
          }
        }
      }
    }
  }

  // 4. Ranked recall.
  // A failed embedding is not tried again inside the recall: it goes to keywords at once.
  // Its accesses are recorded after the answer, with the other writes of this recall.
  RecallResponse recalled;
  if (early) {
    recalled = co_await early->result();
  } else {
    recalled = co_await runtime->query_service->recall(body->query, limit, filter, embedding, !embedding_failed,
                                                       /*touch=*/false);
  }
  if (!trimmed.empty()) {
    for (const auto& memory : recalled.memories) activity.touched_ids.push_back(memory.id);
    activity.touched_at = route_timestamp();
  }

  // 5. Cache the answer (before shares and budget).
  if (!trimmed.empty() && embedding && use_cache && !recalled.memories.empty() &&
      recalled.retrieval_mode == RETRIEVAL_SEMANTIC) {
    try {
      activity.new_entry = runtime->cache_service->new_entry(trimmed, recall_cache_text(recalled.memories),
                                                             cache_model, RECALL_CACHE_CONTEXT_DEPTH,
                                                             RECALL_CACHE_TTL_SECONDS);
      question_vector = embedding;
    } catch (const std::exception& e) {
      spdlog::warn("Could not cache the recall answer: {}", e.what());
    }
  }

  // 6./7. Shared memories first, then the recalled ones; limit; budget.
  std::unordered_set<std::string> contents;
  for (const auto& memory : recalled.memories) contents.insert(memory.content);
  std::vector<ScoredMemoryRecord> items;
  std::int64_t shared_added = 0;
  for (auto& shared : shared_memories_not_in(shares, contents)) {
    ScoredMemoryRecord item;
    static_cast<StoredMemoryRecord&>(item) = std::move(shared);
    item.similarity = 1.0;
    item.score = 1.0;
    items.push_back(std::move(item));
    ++shared_added;
  }
  for (auto& memory : recalled.memories) items.push_back(std::move(memory));
  if (items.size() > static_cast<std::size_t>(limit)) items.resize(static_cast<std::size_t>(limit));
  auto bounded = bound_by_char_budget(std::move(items));
  auto deferred = deferred_refs(bounded.dropped, std::optional<std::string>(project));

  if (*debug) {
    RecallResponseModel answer;
    answer.memories = std::move(bounded.kept);
    answer.total = recalled.total + shared_added;
    answer.query_ms = recalled.query_ms;
    answer.truncated = bounded.truncated;
    answer.deferred = std::move(deferred);
    answer.retrieval_mode = recalled.retrieval_mode;
    Response response = Response::json(answer.to_json());
    write_after_answer(loop, *runtime, std::move(activity), std::move(question_vector));
    co_return response;
  }
  LeanRecallResponse answer;
  for (const auto& memory : bounded.kept) answer.memories.push_back(LeanMemory::of(memory));
  answer.total = recalled.total;
  answer.query_ms = recalled.query_ms;
  answer.truncated = bounded.truncated;
  answer.deferred = std::move(deferred);
  answer.retrieval_mode = recalled.retrieval_mode;
  Response response = Response::json(answer.to_json());
  write_after_answer(loop, *runtime, std::move(activity), std::move(question_vector));
  co_return response;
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

  ojson nodes = ojson::array();
  ojson edges = ojson::array();
  for (const auto& memory : page.records) {
    ojson node = ojson::object();
    node["id"] = memory.id;
    node["memory_type"] = memory.memory_type;
    node["importance"] = memory.importance;
    node["source_agent"] = memory.source_agent;
    node["project_id"] = memory.project_id;
    node["tags"] = memory.tags;
    node["access_count"] = memory.access_count;
    node["created_at"] = memory.created_at;
    node["supersedes"] = memory.supersedes ? ojson(*memory.supersedes) : ojson(nullptr);
    nodes.push_back(std::move(node));
    if (memory.supersedes) {
      edges.push_back({{"source", memory.id}, {"target", *memory.supersedes}, {"weight", 1.0}, {"type", "supersedes"}});
    }
  }
  ojson agent_list = ojson::array();
  for (const auto& agent : agents) {
    agent_list.push_back(
        {{"id", agent.id}, {"display_name", agent.display_name}, {"agent_type", agent.agent_type}, {"status", agent.status}});
  }
  co_return Response::json({{"nodes", std::move(nodes)}, {"edges", std::move(edges)}, {"agents", std::move(agent_list)}});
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

  MemoryResolveResponse answer;
  answer.content = memory->content;
  if (answer.content.size() > static_cast<std::size_t>(body.max_bytes)) {
    answer.content = utf8_byte_prefix(answer.content, static_cast<std::size_t>(body.max_bytes));
    answer.truncated = true;
  }
  answer.token_estimate = token_estimate(answer.content);
  if (answer.token_estimate > body.max_tokens) {
    answer.content = cp_prefix(answer.content, static_cast<std::size_t>(body.max_tokens) * 4);
    answer.token_estimate = body.max_tokens;
    answer.truncated = true;
  }
  answer.memory_uri = body.memory_uri;
  answer.project_id = memory->project_id;
  answer.byte_count = static_cast<std::int64_t>(answer.content.size());
  answer.version = memory->content_hash;
  answer.representation_expires_at = format_offset(std::chrono::floor<std::chrono::seconds>(now_utc()) +
                                                   std::chrono::hours(MEMORY_REPRESENTATION_TTL_HOURS));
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

// Stores an observed memory; any failure is reported as "error" (hooks never see an error status).
Task<std::string> write_observation(std::shared_ptr<RuntimeServices> runtime, ObserveRequest body,
                                    std::string agent) {
  try {
    ProjectRef project = co_await runtime->memory_store->resolve_project_id(body.project);
    // The hash of the text as observed: the writer stores the redacted text under it.
    std::string hash = content_hash(body.content);
    MemoryWriteMetadata metadata{.memory_type = std::move(body.type),
                                 .importance = 0.5,
                                 .project = project.id,
                                 .source_session = std::move(body.session_id),
                                 .tags = body.tags.empty() ? std::vector<std::string>{"auto-capture"} : body.tags};
    MemoryWrite write{std::move(agent), std::move(body.content), std::move(hash), std::move(metadata)};
    co_await runtime->ingest_consumer->write(std::move(write));
  } catch (const std::exception& e) {
    spdlog::warn("Observed memory was not stored: {}", e.what());
    co_return "error";
  }
  co_return "ok";
}

Task<Response> observe(AppState& state, Request& request) {
  auto runtime = runtime_of(state);
  ObserveRequest body = ObserveRequest::from_json(request.body_json);
  std::string key = std::string(OBSERVE_DEDUP_PREFIX) + sha256_hex(body.content + body.project);
  bool seen = false;
  try {
    seen = co_await runtime->cache_store->dedupe(key, OBSERVE_DEDUP_TTL_SECONDS);
  } catch (const std::exception& e) {
    spdlog::warn("Observe de-duplication unavailable: {}", e.what());
  }
  if (seen) co_return Response::json({{"status", "deduped"}}, 202);
  std::string status = co_await write_observation(runtime, std::move(body), agent_of(request, "hook"));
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
