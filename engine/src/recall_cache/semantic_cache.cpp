/*
 * Implements the recall cache over two stores: rows and lookup counters in the memory store,
 * question vectors with a key-and-expiry payload in the vector store. A lookup takes near
 * candidates from the vector store and checks each against its row, because the two stores are
 * written separately and can disagree. The write paths order the vector and the row so that a
 * later drop, a failed row write or a row kept under another id can still remove the vector.
 * CacheService resolves the question vector (given or embedded) and its clock, and builds entries
 * from a redacted question.
 */
#include "recall_cache/semantic_cache.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>

#include "common/ids.h"
#include "common/secrets.h"
#include "vectors/memory_with_vector.h"

namespace mnera {

// Keys keep the struct's field order (ordered_json); a missing embedding_id is written as JSON
// null rather than left out.
nlohmann::ordered_json CachedQueryResult::to_json() const {
  return {{"id", id},
          {"query_hash", query_hash},
          {"query_text", query_text},
          {"response_text", response_text},
          {"model", model},
          {"context_depth", context_depth},
          {"hit_count", hit_count},
          {"created_at", created_at},
          {"expires_at", expires_at},
          {"similarity", similarity},
          {"embedding_id", embedding_id ? nlohmann::ordered_json(*embedding_id) : nullptr}};
}

SemanticCacheRuntimeStore::SemanticCacheRuntimeStore(std::shared_ptr<MemoryStore> metadata_store,
                                                     std::shared_ptr<VectorStore> vector_store)
    : metadata_store_(std::move(metadata_store)), vector_store_(std::move(vector_store)) {}

Task<std::optional<CachedQueryResult>> SemanticCacheRuntimeStore::search_similar(std::vector<float> vector,
                                                                                 double threshold, std::string model,
                                                                                 std::int64_t context_depth,
                                                                                 Instant now) {
  // The vector store filters on its payload and returns at most CACHE_SEARCH_DEFAULT_LIMIT hits;
  // they are tried in the order it returns them, and the first one that passes the row check is
  // the answer.
  auto candidates = co_await vector_store_->search_cache(
      std::move(vector), threshold, model, static_cast<int>(context_depth), now, CACHE_SEARCH_DEFAULT_LIMIT);
  for (const CacheVectorHit& candidate : candidates) {
    // A row may be gone (recall invalidation) or expired while its vector still looks live.
    auto row = co_await metadata_store_->fetch_cache_entry(candidate.id);
    // The expiry is tested again on the row's own text; an expiry equal to `now` already counts as
    // expired.
    if (!row || parse_iso(row->expires_at) <= now) continue;
    CachedQueryResult result;
    result.id = row->id;
    result.query_hash = row->query_hash;
    result.query_text = row->query_text;
    result.response_text = row->response_text;
    result.model = row->model;
    result.context_depth = row->context_depth;
    result.hit_count = row->hit_count;
    result.created_at = row->created_at;
    result.expires_at = row->expires_at;
    // Only the similarity comes from the vector hit; every other field is the row's, so hit_count
    // is the stored count.
    result.similarity = candidate.similarity;
    result.embedding_id = row->embedding_id;
    co_return result;
  }
  // No candidates, or every one without a live row: a miss.
  co_return std::nullopt;
}

Task<void> SemanticCacheRuntimeStore::increment_hit_count(std::string entry_id) {
  co_await metadata_store_->increment_cache_hit_count(std::move(entry_id));
}

Task<void> SemanticCacheRuntimeStore::record_lookup(bool hit, Instant now) {
  // The instant goes to the store as offset text, the same form that new_entry gives created_at
  // and expires_at.
  co_await metadata_store_->record_cache_lookup(hit, format_offset(now));
}

nlohmann::ordered_json cache_vector_payload(const SemanticCacheEntry& entry) {
  // The expiry is sent both as text and as fractional seconds since the epoch, so an index can
  // compare it as a number; an entry expiring 10.5 s after the epoch gets 10.5.
  Instant expires = parse_iso(entry.expires_at);
  return {{"query_hash", entry.query_hash},
          {"model", entry.model},
          {"context_depth", entry.context_depth},
          {"expires_at", entry.expires_at},
          {"expires_at_ts", std::chrono::duration<double>(expires.time_since_epoch()).count()}};
}

namespace {

// Completion handler of the tasks that start_recall_writes spawns: nobody awaits them, so a
// failure ends here as a warning instead of reaching the loop.
void log_failed_write(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::warn("A recall's accesses and cache entry were not written: {}", e.what());
  }
}

Task<void> write_cache_vector(std::shared_ptr<VectorStore> vector_store, std::string id, std::vector<float> vector,
                              nlohmann::ordered_json payload) {
  // The store is held by shared_ptr so it outlives the caller that spawned this task.
  co_await vector_store->upsert_cache_embedding(std::move(id), std::move(vector), std::move(payload));
}

// `vector_first`: the stores do not run their writes in one queue, so the new entry's vector is
// written (and answered) before its row: a drop that deletes the row then deletes the vector after
// it, never before it arrives. Otherwise the vector was queued already (see start_recall_writes).
Task<void> write_recall_rows(std::shared_ptr<MemoryStore> memory_store, std::shared_ptr<VectorStore> vector_store,
                             RecallActivity activity, std::optional<std::vector<float>> question_vector,
                             bool vector_first) {
  // The id and payload are taken now because `activity` is moved into the store call below.
  std::optional<std::string> new_id;
  std::optional<nlohmann::ordered_json> payload;
  if (activity.new_entry) {
    new_id = activity.new_entry->id;
    payload = cache_vector_payload(*activity.new_entry);
  }
  // Only without a shared queue is the vector written here; with one, start_recall_writes has
  // already spawned its write.
  if (vector_first && new_id && question_vector) {
    co_await vector_store->upsert_cache_embedding(*new_id, *question_vector, *payload);
  }
  RecallActivityResult written;
  std::exception_ptr failed;
  // The failure is kept and handled after the try block because a coroutine cannot co_await inside
  // a catch handler.
  try {
    written = co_await memory_store->record_recall_activity(std::move(activity));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // The answer's row was not written: its question vector, written (or queued) before it, goes
    // too, or it would stay in the index without a row for good.
    if (new_id && question_vector) {
      try {
        std::vector<std::string> stray{*new_id};
        co_await vector_store->delete_cache_embeddings(std::move(stray));
      } catch (const std::exception& e) {
        spdlog::warn("Question vector {} of an answer that was not cached stays until the next start: {}", *new_id,
                     e.what());
      }
    }
    // The store's error, not the cleanup's, is what log_failed_write reports; a cleanup failure
    // only adds a warning.
    std::rethrow_exception(failed);
  }
  // Rows that the store dropped while recording lose their vectors first.
  if (!written.dropped_ids.empty()) co_await vector_store->drop_cache_embeddings(std::move(written.dropped_ids));
  // No new entry, or no vector for it (start_recall_writes clears the vector when there is no new
  // entry): nothing more to move.
  if (!new_id || !question_vector) co_return;
  const std::optional<std::string>& kept_id = written.entry_id;
  // The store kept the row under the new id, so the vector already filed under that id is the
  // right one.
  if (kept_id && *kept_id == *new_id) co_return;
  // The answer was left out (the recall answers were dropped since the recall read them), or the
  // question already had a row: the vector written under the new id goes. It was written first
  // (or queued first on the same worker), so it is there to delete.
  std::vector<std::string> stray{*new_id};
  co_await vector_store->delete_cache_embeddings(std::move(stray));
  // No surviving row at all: removing the stray vector is the whole cleanup.
  if (!kept_id) co_return;
  // The vector moves under the row's id. A drop may have taken that row meanwhile, and its delete
  // may have come before this upsert: then the vector goes again.
  co_await vector_store->upsert_cache_embedding(*kept_id, std::move(*question_vector), std::move(*payload));
  // Skipped when the stores share one queue, where the writes keep their order; otherwise a row
  // that is gone now means this upsert came after the drop's delete.
  if (vector_first && !co_await memory_store->fetch_cache_entry(*kept_id)) {
    std::vector<std::string> orphan{*kept_id};
    co_await vector_store->delete_cache_embeddings(std::move(orphan));
  }
}

}  // namespace

void start_recall_writes(asio::any_io_executor loop, std::shared_ptr<MemoryStore> memory_store,
                         std::shared_ptr<VectorStore> vector_store, RecallActivity activity,
                         std::optional<std::vector<float>> question_vector) {
  // A recall that touched nothing, hit nothing, cached nothing and dropped nothing spawns no task.
  if (activity.touched_ids.empty() && !activity.cache_hit && !activity.new_entry && !activity.drop_expired_at) return;
  // A vector without a new entry has no id to go under, so it is discarded and every later step
  // treats it as absent.
  if (!activity.new_entry) question_vector.reset();
  // True when the two stores share one write queue. Then the vector write is spawned here as its
  // own task and write_recall_rows receives vector_first = false, so it does not write the vector
  // again.
  const bool one_queue = static_cast<bool>(JointRowVectorWrite(*memory_store, vector_store.get()));
  if (one_queue && question_vector) {
    // Spawned before the rows task, so on a shared queue the vector is queued ahead of its row;
    // the vector is copied here, so the move below is still valid.
    asio::co_spawn(loop,
                   write_cache_vector(vector_store, activity.new_entry->id, *question_vector,
                                      cache_vector_payload(*activity.new_entry)),
                   log_failed_write);
  }
  // Both tasks own their stores through shared_ptr, so they outlive this call; the caller never
  // learns their outcome.
  asio::co_spawn(loop,
                 write_recall_rows(std::move(memory_store), std::move(vector_store), std::move(activity),
                                   std::move(question_vector), !one_queue),
                 log_failed_write);
}

Task<std::string> SemanticCacheRuntimeStore::insert_entry(SemanticCacheEntry entry,
                                                          std::vector<float> query_embedding) {
  // The payload is built before the row upsert because `entry` is moved into that call.
  nlohmann::ordered_json payload = cache_vector_payload(entry);
  std::string id = co_await metadata_store_->upsert_cache_entry(std::move(entry));
  // When the query hash already had a row, the id is that row's, and the vector is upserted under
  // it.
  co_await vector_store_->upsert_cache_embedding(id, std::move(query_embedding), std::move(payload));
  co_return id;
}

Task<void> drop_recall_answers(MemoryStore& memory_store, VectorStore& vector_store,
                               std::optional<std::string> project_id) {
  // Rows go first: a lookup that still finds a leftover vector fails the row check in
  // search_similar and misses.
  std::vector<std::string> dropped = co_await memory_store.invalidate_recall_cache(std::move(project_id));
  // Nothing dropped: the vector store is not called.
  if (dropped.empty()) co_return;
  try {
    // A vector failure is only logged, since the rows are already gone and the drop stands; a
    // failure of the row step propagates.
    co_await vector_store.drop_cache_embeddings(std::move(dropped));
  } catch (const std::exception& e) {
    spdlog::warn("Vectors of dropped recall answers stay until the next start: {}", e.what());
  }
}

// A null settings pointer, clock or id generator falls back to default settings, now_utc and
// uuid4.
CacheService::CacheService(std::shared_ptr<SemanticCacheRuntimeStore> cache_store, EmbedTextFn embed_query,
                           std::shared_ptr<const MneraEngineSettings> settings, NowFn now,
                           std::function<std::string()> generate_id)
    : cache_store_(std::move(cache_store)),
      embed_query_(std::move(embed_query)),
      settings_(settings ? std::move(settings) : std::make_shared<const MneraEngineSettings>()),
      now_(now ? std::move(now) : NowFn(now_utc)),
      generate_id_(generate_id ? std::move(generate_id) : std::function<std::string()>(uuid4)) {}

Task<std::vector<float>> CacheService::question_vector(std::string query,
                                                       std::optional<std::vector<float>> embedding) const {
  // A caller's embedding is used as it is, and the query is not embedded.
  if (embedding) co_return std::move(*embedding);
  co_return co_await embed_query_(std::move(query));
}

Task<CacheLookupResult> CacheService::lookup(std::string query, std::string model, std::int64_t context_depth,
                                             double threshold, std::optional<std::vector<float>> embedding,
                                             Instant now) {
  std::vector<float> vector = co_await question_vector(std::move(query), std::move(embedding));
  auto found =
      co_await cache_store_->search_similar(std::move(vector), threshold, std::move(model), context_depth, now);
  CacheLookupResult result;
  // On a miss the defaults stay: hit false, no entry, no similarity.
  if (!found) co_return result;
  result.hit = true;
  // The similarity is read before `found` is moved into the entry.
  result.similarity = found->similarity;
  result.entry = std::move(found);
  co_return result;
}

Task<CacheLookupResult> CacheService::find(std::string query, std::string model, std::int64_t context_depth,
                                           double threshold, std::optional<std::vector<float>> embedding) {
  // The clock is read once here and nothing is counted.
  co_return co_await lookup(std::move(query), std::move(model), context_depth, threshold, std::move(embedding), now_());
}

Task<CacheLookupResult> CacheService::check(std::string query, std::string model, std::int64_t context_depth,
                                            double threshold, bool bypass,
                                            std::optional<std::vector<float>> embedding) {
  // Returns before the clock, the embedding or any store call.
  if (bypass) co_return CacheLookupResult{};
  // One instant serves both the expiry test and the recorded lookup.
  Instant now = now_();
  CacheLookupResult result =
      co_await lookup(std::move(query), std::move(model), context_depth, threshold, std::move(embedding), now);
  // The increment runs in the store after the entry was read, so the returned hit_count does not
  // include it.
  if (result.entry) co_await cache_store_->increment_hit_count(result.entry->id);
  // Hits and misses are both recorded; if the search or the increment throws, this lookup is not
  // counted.
  co_await cache_store_->record_lookup(result.hit, now);
  co_return result;
}

SemanticCacheEntry CacheService::new_entry(const std::string& query, std::string response_text, std::string model,
                                           std::int64_t context_depth, std::int64_t ttl_seconds) const {
  // Redacts on the calling thread and uses only the redacted text.
  return new_entry(query, redact_sensitive_content(query).first, std::move(response_text), std::move(model),
                   context_depth, ttl_seconds);
}

SemanticCacheEntry CacheService::new_entry(const std::string& query, std::string query_text, std::string response_text,
                                           std::string model, std::int64_t context_depth,
                                           std::int64_t ttl_seconds) const {
  Instant now = now_();
  SemanticCacheEntry entry;
  entry.id = generate_id_();
  // The hash is of the unredacted query, so two questions that redact to the same text keep
  // different hashes.
  entry.query_hash = sha256_hex(query);
  entry.query_text = std::move(query_text);
  entry.response_text = std::move(response_text);
  entry.model = std::move(model);
  entry.context_depth = context_depth;
  entry.hit_count = 0;
  entry.created_at = format_offset(now);
  // A ttl of 86400 s gives an expires_at exactly one day after created_at.
  entry.expires_at = format_offset(now + std::chrono::seconds(ttl_seconds));
  return entry;
}

Task<SemanticCacheEntry> CacheService::store_response(std::string query, std::string response_text, std::string model,
                                                      std::int64_t context_depth, std::int64_t ttl_seconds,
                                                      std::optional<std::vector<float>> embedding) {
  // Redaction runs off the loop; the unredacted query is kept for the hash and the embedding.
  std::pair<std::string, bool> redacted = co_await redact_sensitive_content_off_loop(query);
  std::string query_text = std::move(redacted.first);
  SemanticCacheEntry entry =
      new_entry(query, std::move(query_text), std::move(response_text), std::move(model), context_depth, ttl_seconds);
  std::vector<float> vector = co_await question_vector(query, std::move(embedding));
  // The entry is copied into insert_entry so that its fields can still be returned.
  std::string id = co_await cache_store_->insert_entry(entry, std::move(vector));
  // Differs from the generated id when the query hash already had a row, which keeps its own id.
  entry.id = id;
  entry.embedding_id = std::move(id);
  co_return entry;
}

}  // namespace mnera
