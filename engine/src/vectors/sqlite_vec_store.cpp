#include "vectors/sqlite_vec_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <boost/asio/thread_pool.hpp>

#include "core/config.h"
#include "vectors/candidate_check.h"

namespace mnera {
namespace {

constexpr int CANDIDATE_MULTIPLIER = 10;
constexpr int CANDIDATE_FLOOR = 32;
constexpr int CANDIDATE_CAP = 256;
// The largest k that sqlite-vec accepts in a KNN query.
constexpr int KNN_MAX_K = 4096;
constexpr const char* MISSING_EXTENSION = "sqlite-vec is not installed; embedded vector store unavailable.";

std::string sql(const char* before, const char* table, const char* after) {
  return std::string(before) + table + after;
}

// 32-bit IEEE floats, little-endian, one after another.
std::vector<unsigned char> pack(const std::vector<float>& vector) {
  std::vector<unsigned char> bytes(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
  }
  return bytes;
}

// `count` floats from `bytes`.
void unpack_into(const unsigned char* bytes, std::size_t count, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
}

std::vector<float> unpack(const std::vector<unsigned char>& bytes) {
  std::vector<float> vector(bytes.size() / 4);
  unpack_into(bytes.data(), vector.size(), vector.data());
  return vector;
}

Blob as_blob(const std::vector<unsigned char>& bytes) { return Blob{bytes.data(), bytes.size()}; }

// Writes of cache vectors need not wait for the disk: a cache vector lost to a power cut only
// costs a cache hit (a vector without its row is invisible, and swept at the next start).
Durability durability_of(const char* table) {
  return std::string_view(table) == CACHE_VEC_TABLE ? Durability::lazy : Durability::full;
}

int clamp_k(std::int64_t k) { return static_cast<int>(std::clamp<std::int64_t>(k, 1, KNN_MAX_K)); }

// Candidates fetched for `limit` wanted results: limit x 10, at least 32, at most `cap`.
int candidate_count(int limit, int cap) {
  return clamp_k(
      std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t{limit} * CANDIDATE_MULTIPLIER, CANDIDATE_FLOOR), cap));
}

std::optional<std::vector<unsigned char>> stored_blob(Db& db, const std::string& memory_id) {
  auto st = db.prepare(sql("SELECT embedding FROM ", MEMORY_VEC_TABLE, " WHERE id = ?"));
  st.bind_all(memory_id);
  if (!st.step()) return std::nullopt;
  auto blob = st.blob(0);
  st.reset();
  return blob;
}

// Every vector of `table` through the virtual table: sqlite-vec reads each row's slice of its
// chunk blob separately, which walks the blob's overflow pages from the start, so this takes
// minutes at 100,000 rows. The fallback of read_vector_table.
MirrorRows read_table_by_rows(Db& db, const char* table) {
  MirrorRows rows(EMBED_DIMS);
  auto st = db.prepare(sql("SELECT id, embedding FROM ", table, ""));
  while (st.step()) {
    auto vector = unpack(st.blob(1));
    rows.upsert(st.text(0), vector.data(), vector.size());
  }
  return rows;
}

bool has_table(Db& db, const char* name) {
  auto st = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind_all(name);
  st.step();
  bool found = st.int64(0) > 0;
  st.reset();
  return found;
}

// Files every loaded memory vector under the project and type of its memory row.
void load_scopes(Db& db, MirrorRows& rows) {
  if (!has_table(db, "memories")) return;
  auto st = db.prepare("SELECT id, project_id, memory_type FROM memories");
  VectorScope scope;
  while (st.step()) {
    scope.project_id = st.text(1);
    scope.memory_type = st.text(2);
    rows.set_scope(st.text(0), scope);
  }
}

// The project and type of a memory vector: its row's when the row exists (the one truth for a
// search's check), else those of the payload it came with; nullopt when neither tells.
std::optional<VectorScope> memory_scope(Db& db, const std::string& id, const std::optional<VectorScope>& given) {
  try {
    auto st = db.prepare("SELECT project_id, memory_type FROM memories WHERE id = ?");
    st.bind_all(id);
    if (st.step()) {
      VectorScope scope{st.text(0), st.text(1)};
      st.reset();
      return scope;
    }
  } catch (const DbError&) {
    // No memories table in this file (an index used on its own).
  }
  return given;
}

// The project and type a memory payload names, when it names both.
std::optional<VectorScope> payload_scope(const nlohmann::ordered_json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto project = payload.find("project_id");
  auto type = payload.find("memory_type");
  if (project == payload.end() || type == payload.end() || !project->is_string() || !type->is_string()) {
    return std::nullopt;
  }
  return VectorScope{project->get<std::string>(), type->get<std::string>()};
}

// The scope a memory filter confines a search to: its project and, when it names one, its type.
// Without a project condition the search covers every vector.
std::optional<VectorScope> filter_scope(const VectorFilter& filter) {
  if (!filter) return std::nullopt;
  const VectorCondition* project = nullptr;
  const VectorCondition* type = nullptr;
  for (const auto& cond : *filter) {
    if (cond.key == "project_id" && cond.match.is_string() && !project) project = &cond;
    if (cond.key == "memory_type" && cond.match.is_string() && !type) type = &cond;
  }
  if (!project) return std::nullopt;
  return VectorScope{project->match.get<std::string>(), type ? type->match.get<std::string>() : std::string()};
}

}  // namespace

// Every vector of `table`, read chunk by chunk from sqlite-vec's own storage tables
// (<table>_rowids: id, chunk_id, chunk_offset of each live row; <table>_vector_chunks00: one blob
// of packed vectors per chunk), one blob read per chunk. Falls back to read_table_by_rows when
// that layout is not there or does not hold what it should.
MirrorRows read_vector_table(Db& db, const char* table) {
  const std::string rowids = std::string(table) + "_rowids";
  const std::string chunks = std::string(table) + "_vector_chunks00";
  auto exists = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (?, ?)");
  exists.bind_all(rowids, chunks);
  exists.step();
  bool has_layout = exists.int64(0) == 2;
  exists.reset();
  if (!has_layout) return read_table_by_rows(db, table);

  constexpr std::size_t VECTOR_BYTES = EMBED_DIMS * sizeof(float);
  MirrorRows rows(EMBED_DIMS);
  auto live = db.prepare("SELECT id, chunk_id, chunk_offset FROM \"" + rowids + "\" ORDER BY chunk_id, chunk_offset");
  auto chunk = db.prepare("SELECT vectors FROM \"" + chunks + "\" WHERE rowid = ?");
  std::optional<std::int64_t> loaded_chunk;
  std::vector<unsigned char> blob;
  std::vector<float> vector(EMBED_DIMS);
  while (live.step()) {
    if (live.is_null(1) || live.is_null(2)) return read_table_by_rows(db, table);
    std::int64_t chunk_id = live.int64(1), offset = live.int64(2);
    if (loaded_chunk != chunk_id) {
      chunk.bind(1, chunk_id);
      if (!chunk.step()) return read_table_by_rows(db, table);
      blob = chunk.blob(0);
      chunk.reset();
      loaded_chunk = chunk_id;
    }
    if (offset < 0 || (static_cast<std::size_t>(offset) + 1) * VECTOR_BYTES > blob.size()) {
      return read_table_by_rows(db, table);
    }
    unpack_into(blob.data() + static_cast<std::size_t>(offset) * VECTOR_BYTES, EMBED_DIMS, vector.data());
    rows.upsert(live.text(0), vector.data(), vector.size());
  }
  return rows;
}

namespace {

// Enables extension loading through the C API only while it is alive.
class ExtensionLoading {
 public:
  explicit ExtensionLoading(sqlite3* db) : db_(db) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  }
  ~ExtensionLoading() { sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr); }
  ExtensionLoading(const ExtensionLoading&) = delete;

 private:
  sqlite3* db_;
};

void load_sqlite_vec(Db& db, const std::string& path) {
  ExtensionLoading enabled(db.handle());
  char* err = nullptr;
  if (sqlite3_load_extension(db.handle(), path.c_str(), "sqlite3_vec_init", &err) != SQLITE_OK) {
    std::string reason = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error(std::string(MISSING_EXTENSION) + " Loading " + path + " failed (" + reason +
                             "); reinstall vec0.so from sqlite-vec 0.1.9 beside mnera-engine.");
  }
}

}  // namespace

std::string embed_model_mismatch_message(const std::string& recorded, const std::string& configured) {
  return "Agent Mnera's memories were embedded with '" + recorded + "', but the embedding model is now '" + configured +
         "'. Set the embedding model back to '" + recorded +
         "' (both installs sharing this data must use the same one).";
}

std::string default_vec_extension_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ((ec ? std::filesystem::current_path() : exe.parent_path()) / "vec0.so").string();
}

namespace {
std::shared_ptr<const MneraEngineSettings> settings_or_default(std::shared_ptr<const MneraEngineSettings> settings) {
  return settings ? settings : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load());
}
}  // namespace

SqliteVectorStore::SqliteVectorStore(std::shared_ptr<const MneraEngineSettings> settings, std::string extension_path,
                                     std::shared_ptr<DbWorker> worker)
    : settings_(settings_or_default(std::move(settings))),
      db_path_(std::string(settings_->sqlite_db_path())),
      extension_path_(std::move(extension_path)),
      worker_(worker ? std::move(worker)
                     : std::make_shared<DbWorker>([path = db_path_] { return std::make_unique<Db>(path); })) {}

SqliteVectorStore::~SqliteVectorStore() { worker_->drain(); }

// Page cache sizes (negative: KiB): SQLite's default, and the one that holds a vector chunk.
constexpr int DEFAULT_CACHE_KIB = -2000;
constexpr int WRITE_CACHE_KIB = -8192;

void SqliteVectorStore::prepare(Db& db) {
  const std::uint64_t generation = worker_->generation();
  if (prepared_generation_.load() == generation) return;
  if (!std::filesystem::is_regular_file(extension_path_)) {
    throw std::runtime_error(std::string(MISSING_EXTENSION) + " Expected vec0.so from sqlite-vec 0.1.9 at " +
                             extension_path_ + "; run 'make build' to install it there.");
  }
  load_sqlite_vec(db, extension_path_);
  const std::string& configured = settings_->embed_model;
  // A savepoint, not BEGIN: the first job of a new connection can be a write already inside the
  // worker's group transaction.
  db.exec("SAVEPOINT vector_tables");
  try {
    for (const char* table : {MEMORY_VEC_TABLE, CACHE_VEC_TABLE}) {
      db.exec(sql("CREATE VIRTUAL TABLE IF NOT EXISTS ", table, " USING vec0(id TEXT PRIMARY KEY, embedding float[") +
              std::to_string(EMBED_DIMS) + "] distance_metric=cosine)");
    }
    db.exec(sql("CREATE TABLE IF NOT EXISTS ", META_TABLE, " (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    db.run(sql("INSERT OR IGNORE INTO ", META_TABLE, " (key, value) VALUES ('embed_model', ?)"), configured);
    db.exec("RELEASE vector_tables");
  } catch (...) {
    sqlite3_exec(db.handle(), "ROLLBACK TO vector_tables; RELEASE vector_tables", nullptr, nullptr, nullptr);
    throw;
  }
  auto st = db.prepare(sql("SELECT value FROM ", META_TABLE, " WHERE key = 'embed_model'"));
  std::optional<std::string> recorded;
  if (st.step()) {
    recorded = st.text(0);
    st.reset();
  }
  {
    std::lock_guard lock(mismatch_mutex_);
    if (recorded && *recorded != configured) {
      mismatch_ = embed_model_mismatch_message(*recorded, configured);
    } else {
      mismatch_.reset();
    }
  }
  // A new connection may follow a close: what the file holds now is what the mirrors must hold.
  load_mirrors(db);
  prepared_generation_.store(generation);
}

template <class F>
Task<std::invoke_result_t<F&, Db&>> SqliteVectorStore::run(F fn) {
  auto job = [this, fn = std::move(fn)](Db& db) mutable {
    prepare(db);
    return fn(db);
  };
  return worker_->run(std::move(job));
}

void SqliteVectorStore::load_mirrors(Db& db) {
  // The full read goes through a small page cache, so the vectors are not held twice.
  db.exec("PRAGMA cache_size=" + std::to_string(DEFAULT_CACHE_KIB));
  MirrorRows memories = read_vector_table(db, MEMORY_VEC_TABLE);
  load_scopes(db, memories);
  memories_.replace(std::move(memories));
  MirrorRows cache = read_vector_table(db, CACHE_VEC_TABLE);
  {
    std::lock_guard lock(retired_mutex_);
    for (const auto& id : retired_cache_) cache.erase(id);
  }
  cache_.replace(std::move(cache));
  mirrored_.store(true);
  // Each vec0 write reads its way along the chunk it writes into (about 3 MiB of overflow pages
  // for 1,024 vectors). A page cache that holds that chunk, beside the hot rows, serves the walk
  // without a read per page.
  db.exec("PRAGMA cache_size=" + std::to_string(WRITE_CACHE_KIB));
}

void SqliteVectorStore::check_model() const {
  std::lock_guard lock(mismatch_mutex_);
  if (mismatch_) throw EmbedModelMismatch(*mismatch_);
}

template <class F>
void SqliteVectorStore::apply_to_mirror(F&& change) {
  try {
    change();
  } catch (...) {
    mirrored_.store(false);  // the next search reloads it from the tables
    throw;
  }
}

// Every job lambda below is named before it is awaited (see run_on in common/async.h).

Task<void> SqliteVectorStore::run_write(std::function<void(Db&)> job, std::function<void()> after_commit,
                                        Durability durability) {
  struct Pending {
    std::atomic<int>* count;
    explicit Pending(std::atomic<int>* c) : count(c) {
      if (count) count->fetch_add(1);
    }
    ~Pending() {
      if (count) count->fetch_sub(1);
    }
  } pending(durability == Durability::lazy ? &pending_cache_writes_ : nullptr);
  if (prepared_generation_.load() == 0 || prepared_generation_.load() != worker_->generation()) {
    // Set the connection up outside the group transaction, whose savepoint a failing write undoes.
    co_await connect();
  }
  auto prepared_job = [this, job = std::move(job)](Db& db) mutable {
    prepare(db);
    job(db);
  };
  co_await worker_->run_grouped(std::move(prepared_job), std::move(after_commit), durability);
}

Task<void> SqliteVectorStore::connect() {
  auto job = [this](Db& db) {
    if (!mirrored_.load()) load_mirrors(db);
  };
  co_await run(std::move(job));
}

Task<void> SqliteVectorStore::ensure_mirrors() {
  if (mirrored_.load()) co_return;
  co_await connect();
}

Task<void> SqliteVectorStore::close() {
  auto close_worker = [this] { worker_->close(); };
  co_await run_blocking(std::move(close_worker));
  mirrored_.store(false);
  memories_.clear();
  cache_.clear();
}

Task<std::optional<std::string>> SqliteVectorStore::recorded_embed_model() {
  auto job = [](Db& db) -> std::optional<std::string> {
    auto st = db.prepare(sql("SELECT value FROM ", META_TABLE, " WHERE key = 'embed_model'"));
    if (!st.step()) return std::nullopt;
    auto value = st.text(0);
    st.reset();
    return value;
  };
  co_return co_await run(std::move(job));
}

Task<void> SqliteVectorStore::upsert(const char* table, VectorMirror& mirror, std::string id, std::vector<float> vector,
                                     std::function<void(Db&)> row_write, std::optional<VectorScope> given_scope) {
  auto blob = pack(vector);
  const bool is_memory = &mirror == &memories_;
  if (!is_memory) {
    std::lock_guard lock(retired_mutex_);
    retired_cache_.erase(id);  // a retired id written again is in use again
  }
  auto scope = std::make_shared<std::optional<VectorScope>>();
  auto job = [this, table, id, blob = std::move(blob), row_write = std::move(row_write), is_memory, scope,
              given_scope = std::move(given_scope)](Db& db) {
    auto write_vector = [&] {
      check_model();
      db.run(sql("DELETE FROM ", table, " WHERE id = ?"), id);
      db.run(sql("INSERT INTO ", table, " (id, embedding) VALUES (?, ?)"), id, as_blob(blob));
    };
    if (!row_write) {
      write_vector();
    } else {
      try {
        write_vector();
      } catch (const std::exception& e) {
        throw VectorWriteFailed(std::current_exception(), e.what());
      }
      row_write(db);
    }
    if (is_memory) *scope = memory_scope(db, id, given_scope);
  };
  auto after_commit = [this, &mirror, id = std::move(id), vector = std::move(vector), scope] {
    apply_to_mirror([&] { mirror.upsert(id, vector, *scope ? &**scope : nullptr); });
  };
  co_await run_write(std::move(job), std::move(after_commit), durability_of(table));
}

Task<void> SqliteVectorStore::upsert_memory_embedding_with_row(std::string memory_id, std::vector<float> vector,
                                                               std::function<void(Db&)> row_write) {
  co_await upsert(MEMORY_VEC_TABLE, memories_, std::move(memory_id), std::move(vector), std::move(row_write));
}

Task<void> SqliteVectorStore::upsert_memory_embedding(std::string memory_id, std::vector<float> vector,
                                                      nlohmann::ordered_json payload) {
  std::function<void(Db&)> no_row_write;
  co_await upsert(MEMORY_VEC_TABLE, memories_, std::move(memory_id), std::move(vector), std::move(no_row_write),
                  payload_scope(payload));
}

Task<void> SqliteVectorStore::upsert_cache_embedding(std::string entry_id, std::vector<float> vector,
                                                     nlohmann::ordered_json) {
  co_await upsert(CACHE_VEC_TABLE, cache_, std::move(entry_id), std::move(vector));
}

Task<std::optional<std::vector<float>>> SqliteVectorStore::get_memory_embedding(std::string memory_id) {
  auto job = [memory_id](Db& db) -> std::optional<std::vector<float>> {
    auto blob = stored_blob(db, memory_id);
    if (!blob) return std::nullopt;
    return unpack(*blob);
  };
  co_return co_await run(std::move(job));
}

Task<std::vector<std::vector<VectorHit>>> SqliteVectorStore::nearest(const VectorMirror& mirror,
                                                                     std::vector<std::vector<float>> vectors, int k,
                                                                     std::optional<VectorScope> scope,
                                                                     std::optional<double> at_least) {
  co_await ensure_mirrors();
  if (&mirror == &cache_ && pending_cache_writes_.load() > 0) {
    // The worker runs jobs in order: once this one has run, so has every write queued before it.
    auto barrier = [](Db&) {};
    co_await worker_->run(std::move(barrier));
  }
  const double floor = at_least.value_or(-std::numeric_limits<double>::infinity());
  auto requests_of = [k, scope = std::move(scope), floor](const std::vector<std::vector<float>>& queries) {
    std::vector<ScanRequest> requests;
    requests.reserve(queries.size());
    for (const auto& vector : queries) requests.push_back({&vector, static_cast<std::size_t>(k), scope, floor});
    return requests;
  };
  check_model();
  // A scan of few rows costs less than the trip to a scan thread and back: it runs here, unless a
  // write holds the rows or waits for them (this thread never waits for the lock).
  if (auto now = mirror.nearest_now(requests_of(vectors))) co_return std::move(*now);
  auto scan = [&mirror, vectors = std::move(vectors), requests_of = std::move(requests_of)] {
    return mirror.nearest_many(requests_of(vectors));
  };
  co_return co_await run_on(vector_scan_pool().get_executor(), std::move(scan));
}

Task<std::vector<CacheVectorHit>> SqliteVectorStore::search_cache(std::vector<float> vector, double threshold,
                                                                  std::string model, int context_depth, Instant now,
                                                                  int limit) {
  std::vector<std::vector<float>> query;
  query.push_back(std::move(vector));
  // Candidates below the threshold can never be answered: the scan leaves them out, and when none
  // is left, the rows are not asked.
  auto candidates = std::move(
      (co_await nearest(cache_, std::move(query), candidate_count(limit, KNN_MAX_K), std::nullopt, threshold)).front());
  if (candidates.empty()) co_return std::vector<CacheVectorHit>{};
  auto job = [candidates = std::move(candidates), model = std::move(model), context_depth,
              now_stored = format_stored(now), limit](Db& db) mutable {
    auto live = first_kept(std::move(candidates), limit, [&](const std::vector<VectorHit>& part) {
      return live_cache_ids(db, part, model, context_depth, now_stored);
    });
    std::vector<CacheVectorHit> results;
    for (const auto& hit : live) results.push_back({hit.id, hit.similarity});
    return results;
  };
  co_return co_await run(std::move(job));
}

Task<std::vector<VectorHit>> SqliteVectorStore::search_memory_embeddings(std::vector<float> vector, int limit,
                                                                         VectorFilter query_filter,
                                                                         std::optional<double> min_similarity) {
  co_return std::move((co_await search_memory_embeddings_with_rows(std::move(vector), limit, std::move(query_filter),
                                                                   min_similarity, nullptr))
                          .hits);
}

Task<MemorySearchAnswer> SqliteVectorStore::search_memory_embeddings_with_rows(
    std::vector<float> vector, int limit, VectorFilter query_filter, std::optional<double> min_similarity,
    std::function<std::vector<StoredMemoryRecord>(Db&, const std::vector<std::string>&)> read_rows) {
  std::vector<std::vector<float>> query;
  query.push_back(std::move(vector));
  // Candidates too far away are left out by the scan, before the rows are asked about them.
  auto found = co_await nearest(memories_, std::move(query), candidate_count(limit, CANDIDATE_CAP),
                                filter_scope(query_filter), min_similarity);
  auto& candidates = found.front();
  if (candidates.empty()) co_return MemorySearchAnswer{};
  auto job = [candidates = std::move(candidates), limit, filter = std::move(query_filter),
              read_rows = std::move(read_rows)](Db& db) mutable {
    MemorySearchAnswer answer;
    answer.hits = kept_memory_hits(db, std::move(candidates), limit, filter);
    if (read_rows) answer.rows = read_rows(db, hit_ids(answer.hits));
    return answer;
  };
  co_return co_await run(std::move(job));
}

Task<std::vector<std::vector<VectorHit>>> SqliteVectorStore::search_memory_embeddings_many(
    std::vector<std::vector<float>> vectors, int limit, VectorFilter query_filter) {
  if (vectors.empty()) co_return std::vector<std::vector<VectorHit>>{};
  auto found = co_await nearest(memories_, std::move(vectors), candidate_count(limit, CANDIDATE_CAP),
                                filter_scope(query_filter));
  co_return co_await check_candidates(std::move(found), limit, std::move(query_filter));
}

Task<std::vector<std::vector<VectorHit>>> SqliteVectorStore::check_candidates(
    std::vector<std::vector<VectorHit>> candidates, int limit, VectorFilter query_filter) {
  bool any = std::any_of(candidates.begin(), candidates.end(), [](const auto& list) { return !list.empty(); });
  if (!any) co_return std::vector<std::vector<VectorHit>>(candidates.size());
  auto job = [candidates = std::move(candidates), limit, filter = std::move(query_filter)](Db& db) mutable {
    std::vector<std::vector<VectorHit>> kept;
    kept.reserve(candidates.size());
    // An empty list asks the rows nothing.
    for (auto& list : candidates) kept.push_back(kept_memory_hits(db, std::move(list), limit, filter));
    return kept;
  };
  co_return co_await run(std::move(job));
}

Task<void> SqliteVectorStore::delete_ids(const char* table, VectorMirror& mirror, std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  auto job = [table, ids](Db& db) {
    auto st = db.prepare(sql("DELETE FROM ", table, " WHERE id = ?"));
    for (const auto& id : ids) {
      st.bind(1, id);
      st.run();
    }
  };
  auto after_commit = [this, &mirror, ids = std::move(ids)] { apply_to_mirror([&] { mirror.erase(ids); }); };
  co_await run_write(std::move(job), std::move(after_commit), durability_of(table));
}

Task<std::vector<std::string>> SqliteVectorStore::all_ids(const char* table) {
  auto job = [table](Db& db) {
    std::vector<std::string> ids;
    auto st = db.prepare(sql("SELECT id FROM ", table, ""));
    while (st.step()) ids.push_back(st.text(0));
    return ids;
  };
  co_return co_await run(std::move(job));
}

Task<void> SqliteVectorStore::delete_memory_embeddings(std::vector<std::string> memory_ids) {
  co_await delete_ids(MEMORY_VEC_TABLE, memories_, std::move(memory_ids));
}

Task<void> SqliteVectorStore::delete_cache_embeddings(std::vector<std::string> entry_ids) {
  co_await delete_ids(CACHE_VEC_TABLE, cache_, std::move(entry_ids));
}

Task<std::vector<std::string>> SqliteVectorStore::memory_vector_ids() { co_return co_await all_ids(MEMORY_VEC_TABLE); }

Task<std::vector<std::string>> SqliteVectorStore::cache_vector_ids() {
  auto ids = co_await all_ids(CACHE_VEC_TABLE);
  std::lock_guard lock(retired_mutex_);
  std::erase_if(ids, [&](const std::string& id) { return retired_cache_.count(id) > 0; });
  co_return ids;
}

Task<void> SqliteVectorStore::drop_cache_embeddings(std::vector<std::string> entry_ids) {
  if (entry_ids.empty()) co_return;
  bool full = false;
  {
    std::lock_guard lock(retired_mutex_);
    retired_cache_.insert(entry_ids.begin(), entry_ids.end());
    full = retired_cache_.size() >= RETIRED_CACHE_BATCH;
  }
  // Out of the searches now; the rows of vec_cache go later, many in one write.
  cache_.erase(entry_ids);
  if (full) co_await delete_retired_cache_vectors();
}

Task<void> SqliteVectorStore::delete_retired_cache_vectors() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(retired_mutex_);
    ids.assign(retired_cache_.begin(), retired_cache_.end());
    retired_cache_.clear();
  }
  try {
    co_await delete_ids(CACHE_VEC_TABLE, cache_, ids);
  } catch (...) {
    // Kept for the next batch; a start-up sweep removes them too.
    std::lock_guard lock(retired_mutex_);
    retired_cache_.insert(ids.begin(), ids.end());
    throw;
  }
}

Task<void> SqliteVectorStore::mark_memory_archived(std::string) { co_return; }

Task<void> SqliteVectorStore::mark_memory_restored(std::string) { co_return; }

Task<std::vector<VectorHit>> SqliteVectorStore::find_similar(std::string memory_id, int limit, double threshold) {
  std::vector<std::string> one{std::move(memory_id)};
  co_return std::move((co_await find_similar_many(std::move(one), limit, threshold)).front());
}

Task<std::vector<std::vector<VectorHit>>> SqliteVectorStore::find_similar_many(std::vector<std::string> memory_ids,
                                                                               int limit, double threshold) {
  co_await ensure_mirrors();
  auto scan = [this, memory_ids = std::move(memory_ids), limit, threshold] {
    std::vector<std::vector<VectorHit>> answers(memory_ids.size());
    auto vectors = memories_.get_many(memory_ids);
    std::vector<ScanRequest> requests;
    std::vector<std::size_t> asked_for;
    const auto k = static_cast<std::size_t>(clamp_k(std::int64_t{limit} + 1));
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      if (!vectors[i]) continue;
      requests.push_back({&*vectors[i], k, std::nullopt});
      asked_for.push_back(i);
    }
    auto found = memories_.nearest_many(requests);
    for (std::size_t r = 0; r < found.size(); ++r) {
      const std::string& memory_id = memory_ids[asked_for[r]];
      auto& results = answers[asked_for[r]];
      for (auto& hit : found[r]) {
        if (static_cast<int>(results.size()) >= limit) break;
        if (hit.id == memory_id || hit.similarity < threshold) continue;
        results.push_back(std::move(hit));
      }
    }
    return answers;
  };
  co_return co_await run_on(vector_scan_pool().get_executor(), std::move(scan));
}

Task<std::int64_t> SqliteVectorStore::count_vectors() {
  auto job = [](Db& db) {
    auto st = db.prepare(sql("SELECT count(*) FROM ", MEMORY_VEC_TABLE, ""));
    st.step();
    auto n = st.int64(0);
    st.reset();
    return n;
  };
  co_return co_await run(std::move(job));
}

}  // namespace mnera
