// The embedded vector index: sqlite-vec tables in mnera.db beside the memory rows. Vectors carry
// only an id; searches take the nearest candidates and check them against the `memories` and
// `semantic_cache` rows, which hold every value a filter can name.
#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "common/db.h"
#include "common/errors.h"
#include "vectors/vector_mirror.h"
#include "vectors/vector_store.h"

namespace mnera {

struct MneraEngineSettings;

inline constexpr const char* MEMORY_VEC_TABLE = "vec_memories";
inline constexpr const char* CACHE_VEC_TABLE = "vec_cache";
inline constexpr const char* META_TABLE = "vec_meta";
// Dropped cache vectors deleted together: one vec0 chunk's worth.
inline constexpr std::size_t RETIRED_CACHE_BATCH = 1024;

// The index was built with another embedding model than the configured one: answered 409 with
// the message as `detail`.
class EmbedModelMismatch : public HttpError {
 public:
  explicit EmbedModelMismatch(const std::string& message) : HttpError(409, message) {}
};

// The vector half of a joint vector-and-row write failed (the row was not written either);
// `cause` is the vector write's own error.
class VectorWriteFailed : public std::runtime_error {
 public:
  explicit VectorWriteFailed(std::exception_ptr cause, const std::string& message)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The message of EmbedModelMismatch for the recorded and the configured model.
std::string embed_model_mismatch_message(const std::string& recorded, const std::string& configured);

// Every vector of a sqlite-vec table (`db` has sqlite-vec loaded), ready for a VectorMirror.
MirrorRows read_vector_table(Db& db, const char* table);

// vec0.so in the folder of the running executable.
std::string default_vec_extension_path();

class SqliteVectorStore : public VectorStore {
 public:
  // No database access here; the first operation connects. A null `settings` loads the defaults.
  // Jobs run on `worker` when given (the memory store's, so that both stores use one connection to
  // mnera.db), else on a worker of this store's own.
  explicit SqliteVectorStore(std::shared_ptr<const MneraEngineSettings> settings = nullptr,
                             std::string extension_path = default_vec_extension_path(),
                             std::shared_ptr<DbWorker> worker = nullptr);
  // Waits for this store's jobs still queued on the worker.
  ~SqliteVectorStore() override;

  // Loads sqlite-vec (runtime_error beginning "sqlite-vec is not installed; embedded vector store
  // unavailable." when it cannot), creates the tables, records the embedding model on a fresh
  // index, decides the model guard for this connection and loads the vectors into RAM.
  Task<void> connect() override;
  // Frees the vectors held in RAM; the next operation reconnects, reloads them and decides the
  // model guard again.
  Task<void> close() override;
  // The embedding model recorded in `vec_meta`, or nullopt.
  Task<std::optional<std::string>> recorded_embed_model();

  // Both upserts and both searches throw EmbedModelMismatch on an index of another model.
  Task<void> upsert_memory_embedding(std::string memory_id, std::vector<float> vector,
                                     nlohmann::ordered_json payload) override;
  Task<void> upsert_cache_embedding(std::string entry_id, std::vector<float> vector,
                                    nlohmann::ordered_json payload) override;
  Task<std::optional<std::vector<float>>> get_memory_embedding(std::string memory_id) override;
  Task<std::vector<CacheVectorHit>> search_cache(std::vector<float> vector, double threshold, std::string model,
                                                 int context_depth, Instant now,
                                                 int limit = CACHE_SEARCH_DEFAULT_LIMIT) override;
  // Both searches take their candidates from an exact scan of the vectors held in RAM, then check
  // them against the rows on the connection. A memory search whose filter names a project (and a
  // type) scans only the vectors of that project (and type), and those whose memory it does not
  // know, so its candidates are the nearest within the scope.
  // Looks at min(max(limit x 10, 32), 256) nearest candidates only, so fewer than `limit` results
  // can come back when the filter removes many.
  Task<std::vector<VectorHit>> search_memory_embeddings(std::vector<float> vector, int limit, VectorFilter query_filter,
                                                        std::optional<double> min_similarity = std::nullopt) override;
  // search_memory_embeddings and then `read_rows` (when given) for the ids kept, in one job: the
  // rows come from the same look at the database as the check of the candidates.
  Task<MemorySearchAnswer> search_memory_embeddings_with_rows(
      std::vector<float> vector, int limit, VectorFilter query_filter, std::optional<double> min_similarity,
      std::function<std::vector<StoredMemoryRecord>(Db&, const std::vector<std::string>&)> read_rows);
  // The memory's vector and then `row_write` (which writes its row) in one job of one transaction:
  // neither is ever stored without the other. A failure of the vector write is thrown as
  // VectorWriteFailed, one of `row_write` as it is.
  Task<void> upsert_memory_embedding_with_row(std::string memory_id, std::vector<float> vector,
                                              std::function<void(Db&)> row_write);
  SqliteVectorStore* embedded_on(const std::shared_ptr<DbWorker>& worker) override {
    return worker_ == worker ? this : nullptr;
  }
  Task<void> delete_memory_embeddings(std::vector<std::string> memory_ids) override;
  Task<void> delete_cache_embeddings(std::vector<std::string> entry_ids) override;
  // Takes the vectors out of the searches at once and out of vec_cache in batches of
  // RETIRED_CACHE_BATCH: deleting them one drop at a time would free sqlite-vec's chunk whenever
  // the table empties and allocate a new one for the next recall.
  Task<void> drop_cache_embeddings(std::vector<std::string> entry_ids) override;
  Task<std::vector<std::string>> memory_vector_ids() override;
  // The cache vectors still in use (not those dropped and waiting for their batch delete).
  Task<std::vector<std::string>> cache_vector_ids() override;
  // Both answer from shared passes over the vectors held in RAM.
  Task<std::vector<std::vector<VectorHit>>> search_memory_embeddings_many(std::vector<std::vector<float>> vectors,
                                                                          int limit,
                                                                          VectorFilter query_filter) override;
  Task<std::vector<std::vector<VectorHit>>> find_similar_many(std::vector<std::string> memory_ids, int limit,
                                                              double threshold) override;
  // No-ops: archive state is read from the memory rows at search time.
  Task<void> mark_memory_archived(std::string memory_id) override;
  Task<void> mark_memory_restored(std::string memory_id) override;
  // Does not consult the memory rows: archived and deleted memories can come back.
  Task<std::vector<VectorHit>> find_similar(std::string memory_id, int limit, double threshold) override;
  Task<std::int64_t> count_vectors() override;

 private:
  // Sets up the worker's connection for this store once per connection (on the worker thread):
  // loads sqlite-vec, creates the tables, records the model on a fresh index, decides the model
  // guard and loads the vectors into RAM. Every job of this store starts with it.
  void prepare(Db& db);
  // Runs `fn(db)` on the worker after prepare.
  template <class F>
  Task<std::invoke_result_t<F&, Db&>> run(F fn);
  // Reads both vector tables into the mirrors (on the worker thread).
  void load_mirrors(Db& db);
  // Loads the mirrors when a close (or a failed mirror update) emptied them.
  Task<void> ensure_mirrors();
  // Throws EmbedModelMismatch when this connection's index belongs to another model.
  void check_model() const;
  // Runs a mirror update after its commit; when the update fails the mirror is reloaded before the
  // next search.
  template <class F>
  void apply_to_mirror(F&& change);
  // A memory vector is filed in RAM under the project and type of its row, else of `given_scope`.
  Task<void> upsert(const char* table, VectorMirror& mirror, std::string id, std::vector<float> vector,
                    std::function<void(Db&)> row_write = {}, std::optional<VectorScope> given_scope = std::nullopt);
  // The k nearest vectors of `mirror` for each request at or above `at_least` (model guard first),
  // scanned on the vector scan pool, or on the caller's thread when they score few rows.
  Task<std::vector<std::vector<VectorHit>>> nearest(const VectorMirror& mirror, std::vector<std::vector<float>> vectors,
                                                    int k, std::optional<VectorScope> scope = std::nullopt,
                                                    std::optional<double> at_least = std::nullopt);
  // The memory search's check of candidates against the rows, for several candidate lists.
  Task<std::vector<std::vector<VectorHit>>> check_candidates(std::vector<std::vector<VectorHit>> candidates, int limit,
                                                             VectorFilter query_filter);
  // Removes the retired cache vectors from vec_cache in one write.
  Task<void> delete_retired_cache_vectors();
  Task<void> delete_ids(const char* table, VectorMirror& mirror, std::vector<std::string> ids);
  // Runs a write job in the worker's group commit (a lazy one, of a cache vector, counted in
  // pending_cache_writes_ from now until it has run); `after_commit` updates the mirror once the
  // write is committed.
  Task<void> run_write(std::function<void(Db&)> job, std::function<void()> after_commit, Durability durability);
  Task<std::vector<std::string>> all_ids(const char* table);

  const std::shared_ptr<const MneraEngineSettings> settings_;
  const std::string db_path_;
  const std::string extension_path_;
  // Set when the connection opens, read by scans on other threads.
  mutable std::mutex mismatch_mutex_;
  std::optional<std::string> mismatch_;
  // RAM copies of vec_memories and vec_cache, updated after each committed write.
  VectorMirror memories_{EMBED_DIMS};
  VectorMirror cache_{EMBED_DIMS};
  std::atomic<bool> mirrored_{false};
  // Cache vector writes queued on the worker and not yet applied to the mirror. A recall writes its
  // answer's vector after answering, with nobody waiting for it; a cache search waits for such
  // writes, so the next recall of the same question finds that answer. Memory vector writes are
  // awaited by their callers before anyone hears of the memory: a memory search sees every write
  // whose caller has had its answer, and does not wait for those still committing.
  std::atomic<int> pending_cache_writes_{0};
  // Cache vectors dropped from the searches and not yet deleted from vec_cache.
  mutable std::mutex retired_mutex_;
  std::unordered_set<std::string> retired_cache_;
  // The worker generation whose connection prepare() has set up (0: none yet).
  std::atomic<std::uint64_t> prepared_generation_{0};
  const std::shared_ptr<DbWorker> worker_;
};

}  // namespace mnera
