// The server-mode vector index on a Qdrant server, over its REST API. Unlike the embedded index it
// keeps the payload given with each vector and evaluates every filter on that payload inside the
// search, so searches never look at the relational rows.
#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "vectors/vector_store.h"

namespace mnera {

struct MneraEngineSettings;

// One point per memory, and one per semantic-cache entry; both of EMBED_DIMS elements, cosine.
inline constexpr const char* QDRANT_MEMORY_COLLECTION = "mnera_memories";
inline constexpr const char* QDRANT_CACHE_COLLECTION = "mnera_cache";
// The payload member, in epoch seconds, that every upsert adds: when the point was written, so
// that the start-up sweep of one engine can tell another engine's write in flight (vector
// stored, row not yet) from a vector left behind.
inline constexpr const char* QDRANT_WRITTEN_AT_MEMBER = "written_at_ts";
// Most points one memory search asks for while it looks past the points tied at its cut.
inline constexpr int QDRANT_TIE_FETCH_MAX = 4096;

// An error answer of the Qdrant server; what() names the request, the status and the server's text.
class QdrantError : public std::runtime_error {
 public:
  QdrantError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The Qdrant filter object for a vector filter: every condition under "must" (match value, match
// any, range with numbers or with times converted to RFC 3339 UTC); conditions without a test are
// dropped. Null when nothing remains. Throws TimeParseError for a time bound that is not ISO 8601.
nlohmann::ordered_json qdrant_filter(const VectorFilter& filter);

class QdrantMemoryStore : public VectorStore {
 public:
  // Talks to `settings.qdrant_url`; nothing is sent until the first operation. A null `settings`
  // loads the defaults.
  explicit QdrantMemoryStore(std::shared_ptr<const MneraEngineSettings> settings = nullptr);

  // Once per client: lists the collections and creates the missing ones. A failed check leaves the
  // store unconnected, so the next operation checks again; after success it returns at once.
  Task<void> connect() override;
  Task<void> close() override;

  // Upserts wait until the server has applied the write; the payload is stored as given, with the
  // write time added.
  Task<void> upsert_memory_embedding(std::string memory_id, std::vector<float> vector,
                                     nlohmann::ordered_json payload) override;
  Task<void> upsert_cache_embedding(std::string entry_id, std::vector<float> vector,
                                    nlohmann::ordered_json payload) override;
  Task<std::optional<std::vector<float>>> get_memory_embedding(std::string memory_id) override;
  // Filters on the payload: same model and depth, `expires_at_ts` at least `now`. Each hit carries
  // its point's payload.
  Task<std::vector<CacheVectorHit>> search_cache(std::vector<float> vector, double threshold, std::string model,
                                                 int context_depth, Instant now,
                                                 int limit = CACHE_SEARCH_DEFAULT_LIMIT) override;
  // Returns `limit` hits whenever that many points match, including points whose memory row is gone.
  Task<std::vector<VectorHit>> search_memory_embeddings(std::vector<float> vector, int limit, VectorFilter query_filter,
                                                        std::optional<double> min_similarity = std::nullopt) override;
  Task<void> delete_memory_embeddings(std::vector<std::string> memory_ids) override;
  Task<void> delete_cache_embeddings(std::vector<std::string> entry_ids) override;
  Task<std::vector<std::string>> memory_vector_ids() override;
  Task<std::vector<std::string>> cache_vector_ids() override;
  // Judged by the write time that every upsert adds to the payload (QDRANT_WRITTEN_AT_MEMBER); a
  // memory point written without one by an older engine is judged by its `created_at`, and a
  // point with neither counts as old.
  Task<std::vector<std::string>> memory_vector_ids_written_before(Instant cutoff) override;
  Task<std::vector<std::string>> cache_vector_ids_written_before(Instant cutoff) override;
  // Set the payload's `is_archived`, other members kept; no-ops for a memory without a point.
  Task<void> mark_memory_archived(std::string memory_id) override;
  Task<void> mark_memory_restored(std::string memory_id) override;
  // Searches by the stored vector of that memory (empty when it has none); the memory's own point
  // is not skipped here.
  Task<std::vector<VectorHit>> find_similar(std::string memory_id, int limit, double threshold) override;
  Task<std::int64_t> count_vectors() override;

 private:
  // Sends one request and answers the `result` member; QdrantError on an error answer.
  Task<nlohmann::json> call(std::string method, std::string path, nlohmann::ordered_json body);
  Task<nlohmann::json> query(const char* collection, nlohmann::ordered_json request);
  // The best `limit` hits of a query on the memory points, in the order of every answer (higher
  // score, then smaller id). Qdrant orders points of equal score as it likes, so the query asks
  // for more points until every point tied with the last wanted one is seen (up to
  // QDRANT_TIE_FETCH_MAX points).
  Task<std::vector<VectorHit>> ranked_memory_hits(nlohmann::ordered_json request, int limit);
  Task<void> upsert(const char* collection, std::string id, std::vector<float> vector, nlohmann::ordered_json payload);
  Task<void> set_archived(std::string memory_id, bool archived);
  Task<void> delete_points(const char* collection, std::vector<std::string> ids);
  // Every point id of `collection`, page by page; with a cutoff, only the points written before it.
  Task<std::vector<std::string>> point_ids(const char* collection,
                                           std::optional<Instant> written_before = std::nullopt);

  const std::shared_ptr<const MneraEngineSettings> settings_;
  const std::string base_url_;
  bool connected_ = false;
};

}  // namespace mnera
