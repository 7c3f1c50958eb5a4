#include "vectors/sqlite_vec_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "core/config.h"

namespace mnera {
namespace {

constexpr int CANDIDATE_MULTIPLIER = 10;
constexpr int CANDIDATE_FLOOR = 32;
constexpr int CANDIDATE_CAP = 256;
// The largest k that sqlite-vec accepts in a KNN query.
constexpr int KNN_MAX_K = 4096;
constexpr const char* FILTERABLE_KEYS[] = {"created_at", "importance",  "project_id",
                                           "is_archived", "memory_type", "source_agent"};
constexpr const char* MISSING_EXTENSION =
    "sqlite-vec is not installed; embedded vector store unavailable.";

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

std::vector<float> unpack(const std::vector<unsigned char>& bytes) {
  std::vector<float> vector(bytes.size() / 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    vector[i] = std::bit_cast<float>(bits);
  }
  return vector;
}

Blob as_blob(const std::vector<unsigned char>& bytes) { return Blob{bytes.data(), bytes.size()}; }

int clamp_k(std::int64_t k) { return static_cast<int>(std::clamp<std::int64_t>(k, 1, KNN_MAX_K)); }

// Candidates fetched for `limit` wanted results: limit x 10, at least 32, at most `cap`.
int candidate_count(int limit, int cap) {
  return clamp_k(std::min<std::int64_t>(
      std::max<std::int64_t>(std::int64_t{limit} * CANDIDATE_MULTIPLIER, CANDIDATE_FLOOR), cap));
}

// The k nearest rows of `table`, best first. A distance sqlite-vec cannot compute (a zero vector
// gives NULL) counts as similarity 0, never as a match.
std::vector<VectorHit> knn(Db& db, const char* table, const std::vector<unsigned char>& blob, int k) {
  auto st = db.prepare(sql("SELECT id, distance FROM ", table, " WHERE embedding MATCH ? AND k = ?"));
  st.bind_all(as_blob(blob), k);
  std::vector<VectorHit> hits;
  while (st.step()) {
    double similarity = 0.0;
    if (!st.is_null(1)) {
      double distance = st.real(1);
      if (!std::isnan(distance)) similarity = 1.0 - distance;
    }
    hits.push_back({st.text(0), similarity});
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const VectorHit& a, const VectorHit& b) { return a.similarity > b.similarity; });
  return hits;
}

std::optional<std::vector<unsigned char>> stored_blob(Db& db, const std::string& memory_id) {
  auto st = db.prepare(sql("SELECT embedding FROM ", MEMORY_VEC_TABLE, " WHERE id = ?"));
  st.bind_all(memory_id);
  if (!st.step()) return std::nullopt;
  auto blob = st.blob(0);
  st.reset();
  return blob;
}

// "id IN (?, ?, ...)" with one parameter per candidate, bound from `first_param` on.
std::string id_in_list(std::size_t count) {
  std::string text = "id IN (";
  for (std::size_t i = 0; i < count; ++i) text += i ? ", ?" : "?";
  return text + ")";
}

int bind_ids(Stmt& st, const std::vector<VectorHit>& hits, int first_param) {
  for (const auto& hit : hits) st.bind(first_param++, hit.id);
  return first_param;
}

bool truthy(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

void bind_value(Stmt& st, int index, const nlohmann::json& v) {
  if (v.is_boolean()) {
    st.bind(index, v.get<bool>());
  } else if (v.is_number_integer()) {
    st.bind(index, v.get<std::int64_t>());
  } else if (v.is_number()) {
    st.bind(index, v.get<double>());
  } else if (v.is_string()) {
    st.bind(index, v.get_ref<const std::string&>());
  } else {
    throw std::invalid_argument("vector filter value must be a boolean, number or text: " + v.dump());
  }
}

// A created_at bound in the stored time form.
nlohmann::json stored_time_bound(const nlohmann::json& v) {
  if (!v.is_string()) throw std::invalid_argument("created_at bound is not ISO 8601 text: " + v.dump());
  return format_stored(parse_iso(v.get_ref<const std::string&>()));
}

// The filter as SQL conditions on memory columns (names from FILTERABLE_KEYS only) with their
// values, plus the any-of tag list.
struct ParsedFilter {
  std::string where;
  std::vector<nlohmann::json> values;
  std::optional<std::vector<std::string>> tags_any;
};

ParsedFilter parse_filter(const VectorFilter& filter) {
  ParsedFilter parsed;
  if (!filter) return parsed;
  for (const auto& cond : *filter) {
    if (cond.key == "tags" && cond.any) {
      parsed.tags_any = cond.any;
      continue;
    }
    auto known = std::find_if(std::begin(FILTERABLE_KEYS), std::end(FILTERABLE_KEYS),
                              [&](const char* k) { return cond.key == k; });
    if (known == std::end(FILTERABLE_KEYS)) continue;
    std::string column = *known;
    bool is_time = column == "created_at";
    if (!cond.match.is_null()) {
      parsed.where += " AND " + column + " = ?";
      parsed.values.push_back(column == "is_archived" ? nlohmann::json(truthy(cond.match) ? 1 : 0)
                                                      : cond.match);
      continue;
    }
    if (!cond.gte.is_null()) {
      parsed.where += " AND " + column + " >= ?";
      parsed.values.push_back(is_time ? stored_time_bound(cond.gte) : cond.gte);
    }
    if (!cond.lte.is_null()) {
      parsed.where += " AND " + column + " <= ?";
      parsed.values.push_back(is_time ? stored_time_bound(cond.lte) : cond.lte);
    }
  }
  return parsed;
}

bool shares_a_tag(const std::string& tags_text, const std::vector<std::string>& wanted) {
  if (tags_text.empty()) return false;
  auto tags = nlohmann::json::parse(tags_text);
  if (!tags.is_array()) return false;
  for (const auto& tag : tags) {
    if (tag.is_string() &&
        std::find(wanted.begin(), wanted.end(), tag.get_ref<const std::string&>()) != wanted.end()) {
      return true;
    }
  }
  return false;
}

// The candidate ids that have a memory row meeting the filter.
std::unordered_set<std::string> filter_memory_ids(Db& db, const std::vector<VectorHit>& candidates,
                                                  const VectorFilter& filter) {
  auto parsed = parse_filter(filter);
  auto st = db.prepare("SELECT id, tags FROM memories WHERE " + id_in_list(candidates.size()) + parsed.where);
  int param = bind_ids(st, candidates, 1);
  for (const auto& value : parsed.values) bind_value(st, param++, value);
  std::unordered_set<std::string> allowed;
  while (st.step()) {
    if (parsed.tags_any && !shares_a_tag(st.text(1), *parsed.tags_any)) continue;
    allowed.insert(st.text(0));
  }
  return allowed;
}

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
    throw std::runtime_error(std::string(MISSING_EXTENSION) + " Loading " + path + " failed (" +
                             reason + "); reinstall vec0.so from sqlite-vec 0.1.9 beside mnera-engine.");
  }
}

}  // namespace

std::string embed_model_mismatch_message(const std::string& recorded, const std::string& configured) {
  return "Agent Mnera's memories were embedded with '" + recorded +
         "', but the embedding model is now '" + configured +
         "'. Set the embedding model back to '" + recorded +
         "' (both installs sharing this data must use the same one).";
}

std::string default_vec_extension_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ((ec ? std::filesystem::current_path() : exe.parent_path()) / "vec0.so").string();
}

namespace {
std::shared_ptr<const MneraEngineSettings> settings_or_default(
    std::shared_ptr<const MneraEngineSettings> settings) {
  return settings ? settings : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load());
}
}  // namespace

SqliteVectorStore::SqliteVectorStore(std::shared_ptr<const MneraEngineSettings> settings,
                                     std::string extension_path)
    : settings_(settings_or_default(std::move(settings))),
      db_path_(std::string(settings_->sqlite_db_path())),
      extension_path_(std::move(extension_path)),
      worker_([this] { return open_connection(); }) {}

std::unique_ptr<Db> SqliteVectorStore::open_connection() {
  if (!std::filesystem::is_regular_file(extension_path_)) {
    throw std::runtime_error(std::string(MISSING_EXTENSION) + " Expected vec0.so from sqlite-vec 0.1.9 at " +
                             extension_path_ + "; run 'make build' to install it there.");
  }
  auto db = std::make_unique<Db>(db_path_);
  load_sqlite_vec(*db, extension_path_);
  const std::string& configured = settings_->embed_model;
  db->transaction([&] {
    for (const char* table : {MEMORY_VEC_TABLE, CACHE_VEC_TABLE}) {
      db->exec(sql("CREATE VIRTUAL TABLE IF NOT EXISTS ", table, " USING vec0(id TEXT PRIMARY KEY, embedding float[") +
               std::to_string(EMBED_DIMS) + "] distance_metric=cosine)");
    }
    db->exec(sql("CREATE TABLE IF NOT EXISTS ", META_TABLE, " (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    db->run(sql("INSERT OR IGNORE INTO ", META_TABLE, " (key, value) VALUES ('embed_model', ?)"), configured);
  });
  auto st = db->prepare(sql("SELECT value FROM ", META_TABLE, " WHERE key = 'embed_model'"));
  std::optional<std::string> recorded;
  if (st.step()) {
    recorded = st.text(0);
    st.reset();
  }
  if (recorded && *recorded != configured) {
    mismatch_ = embed_model_mismatch_message(*recorded, configured);
  } else {
    mismatch_.reset();
  }
  return db;
}

void SqliteVectorStore::check_model() const {
  if (mismatch_) throw EmbedModelMismatch(*mismatch_);
}

// Every job lambda below is named before it is awaited (see run_on in common/async.h).

Task<void> SqliteVectorStore::connect() {
  auto job = [](Db&) {};
  co_await worker_.run(std::move(job));
}

Task<void> SqliteVectorStore::close() {
  co_await run_blocking([this] { worker_.close(); });
}

Task<std::optional<std::string>> SqliteVectorStore::recorded_embed_model() {
  auto job = [](Db& db) -> std::optional<std::string> {
    auto st = db.prepare(sql("SELECT value FROM ", META_TABLE, " WHERE key = 'embed_model'"));
    if (!st.step()) return std::nullopt;
    auto value = st.text(0);
    st.reset();
    return value;
  };
  co_return co_await worker_.run(std::move(job));
}

Task<void> SqliteVectorStore::upsert(const char* table, std::string id, std::vector<float> vector) {
  auto job = [this, table, id = std::move(id), blob = pack(vector)](Db& db) {
    check_model();
    db.transaction([&] {
      db.run(sql("DELETE FROM ", table, " WHERE id = ?"), id);
      db.run(sql("INSERT INTO ", table, " (id, embedding) VALUES (?, ?)"), id, as_blob(blob));
    });
  };
  co_await worker_.run(std::move(job));
}

Task<void> SqliteVectorStore::upsert_memory_embedding(std::string memory_id, std::vector<float> vector,
                                                      nlohmann::ordered_json) {
  co_await upsert(MEMORY_VEC_TABLE, std::move(memory_id), std::move(vector));
}

Task<void> SqliteVectorStore::upsert_cache_embedding(std::string entry_id, std::vector<float> vector,
                                                     nlohmann::ordered_json) {
  co_await upsert(CACHE_VEC_TABLE, std::move(entry_id), std::move(vector));
}

Task<std::optional<std::vector<float>>> SqliteVectorStore::get_memory_embedding(std::string memory_id) {
  auto job = [memory_id](Db& db) -> std::optional<std::vector<float>> {
    auto blob = stored_blob(db, memory_id);
    if (!blob) return std::nullopt;
    return unpack(*blob);
  };
  co_return co_await worker_.run(std::move(job));
}

Task<std::vector<CacheVectorHit>> SqliteVectorStore::search_cache(std::vector<float> vector,
                                                                  double threshold, std::string model,
                                                                  int context_depth, Instant now,
                                                                  int limit) {
  auto job = [this, blob = pack(vector), threshold, model, context_depth,
              now_stored = format_stored(now), limit](Db& db) {
    check_model();
    std::vector<CacheVectorHit> results;
    auto candidates = knn(db, CACHE_VEC_TABLE, blob, candidate_count(limit, KNN_MAX_K));
    if (candidates.empty()) return results;
    auto st = db.prepare("SELECT id FROM semantic_cache WHERE " + id_in_list(candidates.size()) +
                         " AND model = ? AND context_depth = ? AND expires_at > ?");
    int param = bind_ids(st, candidates, 1);
    st.bind(param, model);
    st.bind(param + 1, context_depth);
    st.bind(param + 2, now_stored);
    std::unordered_set<std::string> live;
    while (st.step()) live.insert(st.text(0));
    for (const auto& hit : candidates) {
      if (static_cast<int>(results.size()) >= limit) break;
      if (live.count(hit.id) && hit.similarity >= threshold) results.push_back({hit.id, hit.similarity});
    }
    return results;
  };
  co_return co_await worker_.run(std::move(job));
}

Task<std::vector<VectorHit>> SqliteVectorStore::search_memory_embeddings(std::vector<float> vector,
                                                                         int limit,
                                                                         VectorFilter query_filter) {
  auto job = [this, blob = pack(vector), limit, filter = std::move(query_filter)](Db& db) {
    check_model();
    std::vector<VectorHit> results;
    auto candidates = knn(db, MEMORY_VEC_TABLE, blob, candidate_count(limit, CANDIDATE_CAP));
    if (candidates.empty()) return results;
    auto allowed = filter_memory_ids(db, candidates, filter);
    for (auto& hit : candidates) {
      if (static_cast<int>(results.size()) >= limit) break;
      if (allowed.count(hit.id)) results.push_back(std::move(hit));
    }
    return results;
  };
  co_return co_await worker_.run(std::move(job));
}

Task<void> SqliteVectorStore::delete_ids(const char* table, std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  auto job = [table, ids = std::move(ids)](Db& db) {
    db.transaction([&] {
      auto st = db.prepare(sql("DELETE FROM ", table, " WHERE id = ?"));
      for (const auto& id : ids) {
        st.bind(1, id);
        st.run();
      }
    });
  };
  co_await worker_.run(std::move(job));
}

Task<std::vector<std::string>> SqliteVectorStore::all_ids(const char* table) {
  auto job = [table](Db& db) {
    std::vector<std::string> ids;
    auto st = db.prepare(sql("SELECT id FROM ", table, ""));
    while (st.step()) ids.push_back(st.text(0));
    return ids;
  };
  co_return co_await worker_.run(std::move(job));
}

Task<void> SqliteVectorStore::delete_memory_embeddings(std::vector<std::string> memory_ids) {
  co_await delete_ids(MEMORY_VEC_TABLE, std::move(memory_ids));
}

Task<void> SqliteVectorStore::delete_cache_embeddings(std::vector<std::string> entry_ids) {
  co_await delete_ids(CACHE_VEC_TABLE, std::move(entry_ids));
}

Task<std::vector<std::string>> SqliteVectorStore::memory_vector_ids() {
  co_return co_await all_ids(MEMORY_VEC_TABLE);
}

Task<std::vector<std::string>> SqliteVectorStore::cache_vector_ids() {
  co_return co_await all_ids(CACHE_VEC_TABLE);
}

Task<void> SqliteVectorStore::mark_memory_archived(std::string) { co_return; }

Task<void> SqliteVectorStore::mark_memory_restored(std::string) { co_return; }

Task<std::vector<VectorHit>> SqliteVectorStore::find_similar(std::string memory_id, int limit,
                                                             double threshold) {
  auto job = [memory_id, limit, threshold](Db& db) {
    std::vector<VectorHit> results;
    auto blob = stored_blob(db, memory_id);
    if (!blob) return results;
    for (auto& hit : knn(db, MEMORY_VEC_TABLE, *blob, clamp_k(std::int64_t{limit} + 1))) {
      if (static_cast<int>(results.size()) >= limit) break;
      if (hit.id == memory_id || hit.similarity < threshold) continue;
      results.push_back(std::move(hit));
    }
    return results;
  };
  co_return co_await worker_.run(std::move(job));
}

Task<std::int64_t> SqliteVectorStore::count_vectors() {
  auto job = [](Db& db) {
    auto st = db.prepare(sql("SELECT count(*) FROM ", MEMORY_VEC_TABLE, ""));
    st.step();
    auto n = st.int64(0);
    st.reset();
    return n;
  };
  co_return co_await worker_.run(std::move(job));
}

}  // namespace mnera
