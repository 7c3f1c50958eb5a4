#include "memory/recall_service.h"

#include <algorithm>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "common/early_task.h"
#include "common/ids.h"
#include "common/json_input.h"
#include "common/json_text.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "common/validation.h"
#include "core/response_limits.h"
#include "pipeline/query.h"
#include "recall_cache/semantic_cache.h"
#include "store/memory_store.h"

namespace mnera {

namespace {

using namespace asio::experimental::awaitable_operators;
using ojson = nlohmann::ordered_json;

// True when a recall filter names nothing but a project: only such recalls use the semantic
// cache, whose key holds the project alone (another filter must never get this answer).
bool cacheable_filter(const std::optional<MemoryFilterModel>& filter) {
  if (!filter) return true;
  return !filter->memory_type && !filter->has_source_agent() && !filter->date_range && !filter->min_importance &&
         !filter->has_tags() && !filter->include_archived;
}

// The pending shares of the caller, addressed to its name as sent or to the stable id derived
// from that name (the form a share "to all active agents" uses); those to the name first, each
// share once, in one read.
Task<std::vector<PendingShare>> pending_shares_of(std::shared_ptr<MemoryStore> store, std::string agent) {
  std::vector<std::string> addressees{agent};
  std::string stable_id = uuid5_dns(agent);
  if (stable_id != agent) addressees.push_back(std::move(stable_id));
  co_return co_await store->fetch_pending_shares_to_any(std::move(addressees));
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

// The items of a cache hit (the shares first, cut to the limit), or nullopt when the cached text
// is not a list of lean items.
std::optional<std::vector<LeanMemory>> items_from_cache(const CachedQueryResult& entry,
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
  return items;
}

// A recall query's embedding: none for a blank query, and none when the model could not embed it,
// so the recall goes to keywords. Any other error is kept in `error`, not thrown, so that the
// shares read beside it are still delivered.
struct RecallEmbedding {
  std::optional<std::vector<float>> vector;
  std::exception_ptr error;
};

Task<RecallEmbedding> embed_recall_query(std::shared_ptr<const MemoryQueryService> query_service, std::string trimmed) {
  RecallEmbedding embedded;
  if (trimmed.empty()) co_return embedded;
  try {
    embedded.vector = co_await query_service->embed_query(std::move(trimmed));
  } catch (const std::exception& e) {
    if (is_model_failure(e)) {
      spdlog::warn("Recall goes on without a query embedding: {}", e.what());
    } else {
      embedded.error = std::current_exception();
    }
  }
  co_return embedded;
}

// The recall-answer generation, or none (and then no answer is cached) when it cannot be read.
Task<std::optional<std::int64_t>> recall_answers_generation(std::shared_ptr<MemoryStore> store) {
  try {
    co_return co_await store->recall_answers_generation();
  } catch (const std::exception& e) {
    spdlog::warn("Recall answers are not cached while their generation cannot be read: {}", e.what());
  }
  co_return std::nullopt;
}

// A ranked recall, holding the query service while it runs: one started beside the cache lookup
// (so that a miss does not wait for the lookup and the recall one after the other) finishes on its
// own after a hit, when nobody reads its answer. It writes nothing.
Task<RecallResponse> ranked_recall(std::shared_ptr<const MemoryQueryService> query_service, std::string query,
                                   int limit, std::optional<MemoryFilterModel> filter, std::vector<float> embedding) {
  co_return co_await query_service->rank(std::move(query), limit, std::move(filter), std::move(embedding));
}

}  // namespace

LeanMemory LeanMemory::of(const StoredMemoryRecord& memory) {
  LeanMemory m;
  m.content = memory.content;
  m.memory_type = memory.memory_type;
  m.importance = memory.importance;
  m.tags = memory.tags;
  m.project_id = memory.project_id;
  m.estimated_tokens = token_estimate(memory.content);
  return m;
}

LeanMemory LeanMemory::read(ObjectReader& r) {
  LeanMemory m;
  m.content = r.required_string("content");
  m.memory_type = r.required_enum("memory_type", MEMORY_TYPES);
  m.importance = r.required_float("importance");
  m.tags = r.string_list("tags");
  m.project_id = r.optional_string("project_id");
  m.estimated_tokens = r.int_or("estimated_tokens", 0);
  return m;
}

LeanMemory LeanMemory::from_json(const ojson& item) {
  ObjectReader reader(item, "LeanMemory");
  LeanMemory m = read(reader);
  reader.finish();
  return m;
}

ojson LeanMemory::to_json() const {
  ojson j = ojson::object();
  j["content"] = content;
  j["memory_type"] = memory_type;
  j["importance"] = importance;
  j["tags"] = tags;
  j["project_id"] = project_id ? ojson(*project_id) : ojson(nullptr);
  j["estimated_tokens"] = estimated_tokens;
  return j;
}

RecallService::RecallService(Collaborators c)
    : memory_store_(std::move(c.memory_store)),
      vector_store_(std::move(c.vector_store)),
      query_service_(std::move(c.query_service)),
      cache_service_(std::move(c.cache_service)),
      cache_similarity_threshold_(c.cache_similarity_threshold) {}

Task<RecallResult> RecallService::recall(RecallQuery query, CacheCheckFn on_cache_check) const {
  const std::string trimmed = normalize_query(query.query);
  // 1. Shares are delivered by this request whatever follows. The query is embedded meanwhile: the
  // model is asked while the store reads the shares. The recall-answer generation is read beside
  // them, before anything is searched: an answer computed from a corpus that a memory write
  // changed meanwhile is then never cached.
  // Named first: see run_on in common/async.h about temporaries inside co_await.
  Task<std::vector<PendingShare>> read_shares = pending_shares_of(memory_store_, std::move(query.agent));
  Task<RecallEmbedding> embed = embed_recall_query(query_service_, trimmed);
  Task<std::optional<std::int64_t>> read_generation = recall_answers_generation(memory_store_);
  auto shares_and_embedding = std::move(read_shares) && std::move(embed);
  auto [shares, embedded, generation] = co_await (std::move(shares_and_embedding) && std::move(read_generation));
  if (!shares.empty()) {
    std::vector<std::string> ids;
    for (const auto& share : shares) ids.push_back(share.share_id);
    co_await memory_store_->acknowledge_shares(std::move(ids));
  }
  if (embedded.error) std::rethrow_exception(embedded.error);

  // 2. Scope and limit.
  const std::optional<MemoryFilterModel>& filter = query.filter;
  RecallResult result;
  result.project = filter && filter->has_project_id() ? *filter->project_id : std::string("global");
  const std::string cache_model = "recall:" + result.project;
  const int limit = result.project == "global" ? std::min(query.limit, GLOBAL_SCOPE_LIMIT_MAX) : query.limit;
  const bool use_cache = cacheable_filter(filter);

  auto loop = co_await asio::this_coro::executor;
  RecallActivity activity;
  // Each recall clears the recall answers that have expired, so reading alone never grows the cache.
  activity.drop_expired_at = format_offset(cache_service_->now());

  // 3. One embedding for the cache lookup, the recall and the cache entry.
  std::optional<std::vector<float>> embedding = std::move(embedded.vector);
  std::shared_ptr<EarlyTask<RecallResponse>> early;
  if (embedding && use_cache) {
    // Named first: see run_on in common/async.h about temporaries inside co_await.
    Task<RecallResponse> ranking = ranked_recall(query_service_, trimmed, limit, filter, *embedding);
    early = EarlyTask<RecallResponse>::start(loop, std::move(ranking));
    // A cache that cannot be asked is skipped: the recall itself still answers.
    std::optional<CacheLookupResult> lookup;
    std::string looked_up_at = format_offset(cache_service_->now());
    try {
      lookup = co_await cache_service_->find(trimmed, cache_model, RECALL_CACHE_CONTEXT_DEPTH,
                                             cache_similarity_threshold_, embedding);
    } catch (const std::exception& e) {
      spdlog::warn("Recall skips the semantic cache: {}", e.what());
    }
    if (lookup) {
      activity.cache_hit = lookup->hit;
      activity.looked_up_at = std::move(looked_up_at);
      if (lookup->entry) activity.hit_entry_id = lookup->entry->id;
      if (on_cache_check) on_cache_check(lookup->hit, lookup->similarity);
      if (lookup->hit && lookup->entry) {
        if (auto items = items_from_cache(*lookup->entry, shares, limit)) {
          result.total = static_cast<std::int64_t>(items->size());
          result.cached = std::move(items);
          result.retrieval_mode = std::string(RETRIEVAL_SEMANTIC);
          start_recall_writes(loop, memory_store_, vector_store_, std::move(activity), std::nullopt);
          co_return result;
        }
      }
    }
  }

  // 4. Ranked recall; a failed embedding is not tried again: it goes to keywords at once. Its
  // accesses are recorded after the answer, with the other writes of this recall.
  RecallResponse recalled;
  if (early) {
    recalled = co_await early->result();
  } else {
    recalled = co_await query_service_->rank(trimmed, limit, filter, embedding);
  }
  if (!trimmed.empty()) {
    for (const auto& memory : recalled.memories) activity.touched_ids.push_back(memory.id);
    activity.touched_at = format_offset(now_utc());
  }

  // 5. Cache the answer (before shares and budget).
  std::optional<std::vector<float>> question_vector;
  if (embedding && use_cache && generation && !recalled.memories.empty() &&
      recalled.retrieval_mode == RETRIEVAL_SEMANTIC) {
    activity.generation = generation;
    try {
      std::pair<std::string, bool> question = co_await redact_sensitive_content_off_loop(trimmed);
      std::string question_text = std::move(question.first);
      activity.new_entry =
          cache_service_->new_entry(trimmed, std::move(question_text), recall_cache_text(recalled.memories),
                                    cache_model, RECALL_CACHE_CONTEXT_DEPTH, RECALL_CACHE_TTL_SECONDS);
      question_vector = std::move(embedding);
    } catch (const std::exception& e) {
      spdlog::warn("Could not cache the recall answer: {}", e.what());
    }
  }

  // 6. Shared memories first, then the recalled ones; limit.
  std::unordered_set<std::string> contents;
  for (const auto& memory : recalled.memories) contents.insert(memory.content);
  for (auto& shared : shared_memories_not_in(shares, contents)) {
    ScoredMemoryRecord item;
    static_cast<StoredMemoryRecord&>(item) = std::move(shared);
    item.similarity = 1.0;
    item.score = 1.0;
    result.memories.push_back(std::move(item));
    ++result.shared_added;
  }
  for (auto& memory : recalled.memories) result.memories.push_back(std::move(memory));
  if (result.memories.size() > static_cast<std::size_t>(limit)) result.memories.resize(static_cast<std::size_t>(limit));
  result.total = recalled.total;
  result.query_ms = recalled.query_ms;
  result.retrieval_mode = std::move(recalled.retrieval_mode);
  // The recall's own writes start as its answer goes out: no commit holds the answer up.
  start_recall_writes(loop, memory_store_, vector_store_, std::move(activity), std::move(question_vector));
  co_return result;
}

}  // namespace mnera
