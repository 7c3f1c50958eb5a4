// The semantic recall cache: earlier answers keyed by the meaning of the question. A lookup embeds
// the question and accepts a stored answer whose question vector is similar enough, was stored
// under the same model key and context depth, and has not expired. Rows live in the memory store
// (one per question text), question vectors in the vector store.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "model/model_calls.h"
#include "store/memory_store.h"
#include "vectors/vector_store.h"

namespace mnera {

// Defaults of the two operations; callers pass their own.
inline constexpr double CACHE_DEFAULT_THRESHOLD = 0.85;
inline constexpr std::int64_t CACHE_DEFAULT_TTL_SECONDS = 86400;

// A cached answer found by a lookup, with the similarity of that lookup.
struct CachedQueryResult {
  std::string id;
  std::string query_hash;
  std::string query_text;
  std::string response_text;
  std::string model;
  std::int64_t context_depth = 1;
  std::int64_t hit_count = 0;
  std::string created_at;
  std::string expires_at;
  double similarity = 0.0;
  std::optional<std::string> embedding_id;

  nlohmann::ordered_json to_json() const;
};

struct CacheLookupResult {
  bool hit = false;
  std::optional<CachedQueryResult> entry;
  std::optional<double> similarity;
};

// Joins the memory store's cache rows and lookup metrics with the vector store's cache vectors.
class SemanticCacheRuntimeStore {
 public:
  SemanticCacheRuntimeStore(std::shared_ptr<MemoryStore> metadata_store, std::shared_ptr<VectorStore> vector_store);

  // The best of the (at most 5) nearest live candidates whose row still exists and expires after
  // `now`; nullopt when none of them qualifies.
  Task<std::optional<CachedQueryResult>> search_similar(std::vector<float> vector, double threshold, std::string model,
                                                        std::int64_t context_depth, Instant now);
  Task<void> increment_hit_count(std::string entry_id);
  // Counts one lookup as a hit or a miss.
  Task<void> record_lookup(bool hit, Instant now);
  // Upserts the row (one per query hash: an existing row keeps its id, hit count and creation
  // time), then the question vector under the surviving id with the key and expiry as payload.
  // Returns the surviving id.
  Task<std::string> insert_entry(SemanticCacheEntry entry, std::vector<float> query_embedding);

 private:
  const std::shared_ptr<MemoryStore> metadata_store_;
  const std::shared_ptr<VectorStore> vector_store_;
};

// Drops every cached recall answer (after each memory write): the rows, then their question
// vectors (which the index may remove in batches, keeping at most a batch more than its rows).
// A vector that cannot be removed is logged and left to the start-up sweep.
Task<void> drop_recall_answers(MemoryStore& memory_store, VectorStore& vector_store,
                               std::optional<std::string> project_id);

// The payload filed with a cache entry's question vector: key and expiry, so that an index can
// test both without reading rows.
nlohmann::ordered_json cache_vector_payload(const SemanticCacheEntry& entry);

// Starts, on `loop`, the writes that a recall leaves behind: its activity (one store operation)
// and the question vector of the answer it caches; the caller does not wait. The vector goes under
// the new entry's id first (without its row it is invisible): stores that share one worker queue
// both before the loop reads anything else, so later requests see them; other stores write the
// vector, then the row. An answer that the store leaves out (see RecallActivity::generation) takes
// its vector with it; when the row turns out to be an older one of the same question, the vector
// moves to that row's id. Failures are logged.
void start_recall_writes(asio::any_io_executor loop, std::shared_ptr<MemoryStore> memory_store,
                         std::shared_ptr<VectorStore> vector_store, RecallActivity activity,
                         std::optional<std::vector<float>> question_vector);

class CacheService {
 public:
  // `now` and `generate_id` default to the UTC clock and uuid4.
  CacheService(std::shared_ptr<SemanticCacheRuntimeStore> cache_store, EmbedTextFn embed_query,
               std::shared_ptr<const MneraEngineSettings> settings = nullptr, NowFn now = nullptr,
               std::function<std::string()> generate_id = nullptr);

  // A stored answer for `query` (or its given embedding) under `model` and `context_depth` with
  // similarity >= `threshold`, counted as a hit (and in the entry's hit count) or a miss.
  // `bypass` answers a miss without embedding or counting anything. The entry's hit_count is the
  // value before this hit.
  Task<CacheLookupResult> check(std::string query, std::string model, std::int64_t context_depth = 1,
                                double threshold = CACHE_DEFAULT_THRESHOLD, bool bypass = false,
                                std::optional<std::vector<float>> embedding = std::nullopt);

  // As check, without counting anything: the caller records the lookup later (see
  // record_recall_activity).
  Task<CacheLookupResult> find(std::string query, std::string model, std::int64_t context_depth, double threshold,
                               std::optional<std::vector<float>> embedding);
  // The entry that store_response would write now, without writing it (id: a new one).
  SemanticCacheEntry new_entry(const std::string& query, std::string response_text, std::string model,
                               std::int64_t context_depth, std::int64_t ttl_seconds) const;
  // The same with the question already redacted (`query_text`), as a coroutine does off the event
  // loop for a long question (redact_sensitive_content_off_loop).
  SemanticCacheEntry new_entry(const std::string& query, std::string query_text, std::string response_text,
                               std::string model, std::int64_t context_depth, std::int64_t ttl_seconds) const;
  // The service's clock.
  Instant now() const { return now_(); }

  // Caches `response_text` for `query` for `ttl_seconds`. The row keeps the query's hash but its
  // redacted text, so a secret in a question is never stored. Returns the entry as written, with
  // id and embedding_id the id of the surviving row.
  Task<SemanticCacheEntry> store_response(std::string query, std::string response_text, std::string model,
                                          std::int64_t context_depth = 1,
                                          std::int64_t ttl_seconds = CACHE_DEFAULT_TTL_SECONDS,
                                          std::optional<std::vector<float>> embedding = std::nullopt);

 private:
  // The best live entry at `now`, counting nothing.
  Task<CacheLookupResult> lookup(std::string query, std::string model, std::int64_t context_depth, double threshold,
                                 std::optional<std::vector<float>> embedding, Instant now);
  Task<std::vector<float>> question_vector(std::string query, std::optional<std::vector<float>> embedding) const;

  const std::shared_ptr<SemanticCacheRuntimeStore> cache_store_;
  const EmbedTextFn embed_query_;
  const std::shared_ptr<const MneraEngineSettings> settings_;
  const NowFn now_;
  const std::function<std::string()> generate_id_;
};

}  // namespace mnera
