#include "store/sqlite_store.h"
#include "store/store_sequences.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>
#include <variant>

#include "common/db.h"
#include "common/ids.h"
#include "common/json_text.h"
#include "common/time_iso.h"

namespace mnera {
namespace {

// Created table by table, index by index, when missing; no schema version, no migration.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memories (
  id TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  memory_type TEXT NOT NULL,
  importance REAL NOT NULL DEFAULT 0.5,
  source_agent TEXT NOT NULL,
  source_session TEXT,
  project_id TEXT NOT NULL,
  embedding_id TEXT,
  supersedes TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_accessed_at TEXT,
  access_count INTEGER NOT NULL DEFAULT 0,
  is_archived INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS memories_content_hash_idx ON memories (content_hash);
CREATE INDEX IF NOT EXISTS memories_project_id_idx ON memories (project_id);
CREATE INDEX IF NOT EXISTS memories_memory_type_idx ON memories (memory_type);
CREATE INDEX IF NOT EXISTS memories_is_archived_idx ON memories (is_archived);
CREATE TABLE IF NOT EXISTS semantic_cache (
  id TEXT PRIMARY KEY,
  query_hash TEXT NOT NULL,
  query_text TEXT NOT NULL,
  response_text TEXT NOT NULL,
  embedding_id TEXT,
  model TEXT NOT NULL,
  context_depth INTEGER NOT NULL DEFAULT 1,
  hit_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS cache_query_hash_idx ON semantic_cache (query_hash);
CREATE INDEX IF NOT EXISTS cache_expires_at_idx ON semantic_cache (expires_at);
CREATE INDEX IF NOT EXISTS cache_model_idx ON semantic_cache (model);
CREATE TABLE IF NOT EXISTS cache_metrics (
  scope TEXT PRIMARY KEY,
  hit_count INTEGER NOT NULL DEFAULT 0,
  miss_count INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_runs (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL,
  project_id TEXT,
  findings TEXT NOT NULL,
  memories_analyzed INTEGER NOT NULL DEFAULT 0,
  suppressed_count INTEGER NOT NULL DEFAULT 0,
  run_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_runs_scope_idx ON audit_runs (scope);
CREATE INDEX IF NOT EXISTS audit_runs_project_id_idx ON audit_runs (project_id);
CREATE INDEX IF NOT EXISTS audit_runs_run_at_idx ON audit_runs (run_at DESC);
CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY,
  agent_type TEXT NOT NULL,
  display_name TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  session_count INTEGER NOT NULL DEFAULT 0,
  memory_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS memory_shares (
  id TEXT PRIMARY KEY,
  memory_id TEXT NOT NULL,
  source_agent_id TEXT NOT NULL,
  target_agent_id TEXT NOT NULL,
  shared_at TEXT NOT NULL,
  acknowledged_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_memory_shares_target ON memory_shares (target_agent_id)
  WHERE acknowledged_at IS NULL;
CREATE TABLE IF NOT EXISTS context_artifacts (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  content_digest TEXT NOT NULL,
  media_type TEXT NOT NULL,
  content TEXT NOT NULL,
  byte_count INTEGER NOT NULL,
  line_count INTEGER NOT NULL,
  token_count INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  redaction_policy_version TEXT NOT NULL,
  redaction_count INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS context_artifacts_project_digest_idx
  ON context_artifacts (project_id, content_digest);
CREATE TABLE IF NOT EXISTS expansion_metrics (
  scope TEXT PRIMARY KEY,
  expansion_count INTEGER NOT NULL DEFAULT 0,
  total_latency_ms INTEGER NOT NULL DEFAULT 0,
  total_returned_tokens INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_sources (
  id TEXT PRIMARY KEY,
  artifact_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  source_receipt_id TEXT,
  source_run_id TEXT,
  source_task_id TEXT,
  source_attempt_number INTEGER,
  recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_artifact_sources_artifact_id ON artifact_sources (artifact_id);
)sql";

// Every memory read selects these columns in this order (see to_memory).
constexpr std::array<const char*, 16> MEMORY_COLUMN_NAMES{
    "id",           "content",      "content_hash", "memory_type", "importance", "source_agent", "source_session",
    "project_id",   "embedding_id", "supersedes",   "tags",        "created_at", "updated_at",   "last_accessed_at",
    "access_count", "is_archived"};

// The memory columns joined with ", ", each after `prefix` (a table alias with its dot).
std::string memory_columns(std::string_view prefix = {}) {
  std::string out;
  for (const char* name : MEMORY_COLUMN_NAMES) {
    if (!out.empty()) out += ", ";
    out.append(prefix).append(name);
  }
  return out;
}
const std::string MEMORY_COLUMNS = memory_columns();

constexpr int ITER_BATCH_SIZE = 500;
constexpr int TAG_FILTER_MIN_ROWS = 50;
constexpr int TAG_FILTER_ROW_FACTOR = 5;
constexpr auto ACTIVE_AGENT_WINDOW = std::chrono::minutes(15);
constexpr const char* METRICS_SCOPE = "global";
constexpr const char* RECALL_MODEL_PATTERN = "recall:%";

// A caller's ISO 8601 time in the stored form; TimeParseError when it does not parse.
std::string stored_time(std::string_view text) { return format_stored(parse_iso(text)); }
std::optional<std::string> stored_time_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return stored_time(*text);
}
std::string now_stored() { return format_stored(now_utc()); }
std::string active_agent_cutoff() { return format_stored(now_utc() - ACTIVE_AGENT_WINDOW); }

// A stored time in wire form; a null column stays null.
std::optional<std::string> wire_time(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  return stored_to_wire(*stored);
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// "?, ?, ?" for n values.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// `text` as a LIKE operand that matches only itself (with ESCAPE '\').
std::string escape_like(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A conjunction of fixed SQL conditions and the values of their placeholders, in order.
struct Conditions {
  std::vector<std::string> clauses;
  std::vector<SqlValue> values;

  void add(std::string clause, std::vector<SqlValue> clause_values = {}) {
    clauses.push_back(std::move(clause));
    for (auto& v : clause_values) values.push_back(std::move(v));
  }
  // `column` is one of `items`; nothing when the list is empty.
  void add_in(const std::string& column, const std::vector<std::string>& items) {
    if (items.empty()) return;
    add(column + " IN (" + placeholders(items.size()) + ")");
    for (const auto& item : items) values.emplace_back(item);
  }
  std::string where() const {
    std::string out;
    for (std::size_t i = 0; i < clauses.size(); ++i) out += (i ? " AND " : " WHERE ") + clauses[i];
    return out;
  }
  // Binds the values from parameter 1 on; returns the next free parameter index.
  int bind(Stmt& st) const {
    int index = 0;
    for (const auto& v : values) std::visit([&](const auto& x) { st.bind(++index, x); }, v);
    return index + 1;
  }
};

std::int64_t scalar(Db& db, const std::string& sql, const Conditions& conditions) {
  auto st = db.prepare(sql + conditions.where());
  conditions.bind(st);
  if (!st.step()) return 0;
  std::int64_t value = st.is_null(0) ? 0 : st.int64(0);
  st.reset();
  return value;
}

std::vector<std::string> parse_tags(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  return nlohmann::json::parse(*text).get<std::vector<std::string>>();
}

// The memory of the current row (columns of MEMORY_COLUMNS from `first` on), times in wire form.
StoredMemoryRecord to_memory(const Stmt& st, int first = 0) {
  StoredMemoryRecord r;
  r.id = st.text(first + 0);
  r.content = st.text(first + 1);
  r.content_hash = st.text(first + 2);
  r.memory_type = st.text(first + 3);
  r.importance = st.real(first + 4);
  r.source_agent = st.text(first + 5);
  r.source_session = st.opt_text(first + 6);
  r.project_id = st.text(first + 7);
  r.embedding_id = st.opt_text(first + 8);
  r.supersedes = st.opt_text(first + 9);
  r.tags = parse_tags(st.opt_text(first + 10));
  r.created_at = stored_to_wire(st.text(first + 11));
  r.updated_at = stored_to_wire(st.text(first + 12));
  r.last_accessed_at = wire_time(st.opt_text(first + 13));
  r.access_count = st.int64(first + 14);
  r.is_archived = st.int64(first + 15) != 0;
  // A row the record cannot hold fails the same way as any invalid record.
  if (!is_memory_type(r.memory_type)) StoredMemoryRecord::from_json(r.to_json());
  return r;
}

std::vector<StoredMemoryRecord> read_memories(Db& db, const std::string& sql, const Conditions& conditions,
                                              std::optional<std::int64_t> limit = std::nullopt) {
  auto st = db.prepare(sql);
  int next = conditions.bind(st);
  if (limit) st.bind(next, *limit);
  std::vector<StoredMemoryRecord> out;
  while (st.step()) out.push_back(to_memory(st));
  return out;
}

std::optional<StoredMemoryRecord> read_memory(Db& db, const char* column, const std::string& value) {
  Conditions c;
  c.add(std::string(column) + " = ?", {value});
  auto rows = read_memories(db, "SELECT " + MEMORY_COLUMNS + " FROM memories" + c.where(), c);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// The conditions of the recent and keyword lists (time bounds parsed here, before any query).
Conditions recent_conditions(const std::optional<MemoryFilterModel>& filter, bool include_archived) {
  Conditions c;
  if (!include_archived) c.add("is_archived = 0");
  if (!filter) return c;
  if (filter->memory_type) c.add("memory_type = ?", {*filter->memory_type});
  if (filter->has_source_agent()) c.add("source_agent = ?", {*filter->source_agent});
  if (filter->has_project_id()) c.add("project_id = ?", {*filter->project_id});
  if (filter->min_importance) c.add("importance >= ?", {*filter->min_importance});
  if (filter->date_range) {
    c.add("created_at >= ?", {stored_time(filter->date_range->from_date)});
    c.add("created_at <= ?", {stored_time(filter->date_range->to_date)});
  }
  return c;
}

bool has_every_tag(const StoredMemoryRecord& record, const std::vector<std::string>& tags) {
  return std::all_of(tags.begin(), tags.end(), [&](const std::string& tag) {
    return std::find(record.tags.begin(), record.tags.end(), tag) != record.tags.end();
  });
}

// The recent list under `c`: by importance, then newest; with tags, more rows are read and only
// those carrying every tag are kept, cut to `limit`.
std::vector<StoredMemoryRecord> recent_memories(Db& db, const Conditions& c, int limit,
                                                const std::vector<std::string>& tags) {
  std::int64_t rows =
      tags.empty() ? limit : std::max<std::int64_t>(std::int64_t{limit} * TAG_FILTER_ROW_FACTOR, TAG_FILTER_MIN_ROWS);
  auto records = read_memories(
      db,
      "SELECT " + MEMORY_COLUMNS + " FROM memories" + c.where() + " ORDER BY importance DESC, created_at DESC LIMIT ?",
      c, rows);
  if (tags.empty()) return records;
  std::vector<StoredMemoryRecord> kept;
  for (auto& r : records) {
    if (static_cast<std::int64_t>(kept.size()) >= limit) break;
    if (has_every_tag(r, tags)) kept.push_back(std::move(r));
  }
  return kept;
}

// The export conditions on `project_column` and `time_column` (bounds parsed here).
Conditions scope_conditions(const ExportScope& scope, const std::string& project_column,
                            const std::string& time_column) {
  Conditions c;
  if (scope.project_filter) c.add_in(project_column, *scope.project_filter);
  if (scope.since) c.add(time_column + " >= ?", {stored_time(*scope.since)});
  if (scope.until) c.add(time_column + " <= ?", {stored_time(*scope.until)});
  return c;
}

ProjectRecord to_project(const Stmt& st) {
  auto created = st.opt_text(3);
  return ProjectRecord{st.text(0), st.text(1), st.opt_text(2),
                       created && !created->empty() ? wire_time(created) : std::nullopt};
}

constexpr const char* PROJECT_COLUMNS = "id, name, path, created_at";
constexpr const char* CACHE_COLUMNS =
    "id, query_hash, query_text, response_text, embedding_id, model, context_depth, hit_count, created_at, "
    "expires_at";
constexpr const char* AUDIT_COLUMNS = "id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at";

AuditRunRecord to_audit_run(const Stmt& st) {
  AuditRunRecord run;
  run.id = st.text(0);
  run.scope = st.text(1);
  run.project_id = non_empty(st.opt_text(2));
  run.findings = nlohmann::ordered_json::parse(st.text(3));
  run.memories_analyzed = st.int64(4);
  run.suppressed_count = st.int64(5);
  run.run_at = stored_to_wire(st.text(6));
  return run;
}

struct CacheCounters {
  std::int64_t hits = 0;
  std::int64_t misses = 0;
};

CacheCounters cache_counters(Db& db) {
  auto st = db.prepare("SELECT hit_count, miss_count FROM cache_metrics WHERE scope = ?");
  st.bind(1, METRICS_SCOPE);
  CacheCounters counters;
  if (st.step()) {
    counters = {st.int64(0), st.int64(1)};
    st.reset();
  }
  return counters;
}

// A sequence whose items `job` reads on the store's worker at the first step.
template <class T, class Job>
std::unique_ptr<StoreSequence<T>> loaded_sequence(DbWorker& worker, Job job) {
  return std::make_unique<LoadedSequence<T>>([&worker, job = std::move(job)] { return worker.run(job); });
}

// Accesses of these memories at `at` (stored form): each row once however often it is listed.
void touch_rows(Db& db, const std::vector<std::string>& memory_ids, const std::string& at) {
  Conditions c;
  c.add_in("id", memory_ids);
  auto st = db.prepare("UPDATE memories SET last_accessed_at = ?, updated_at = ?, access_count = access_count + 1" +
                       c.where());
  st.bind(1, at).bind(2, at);
  int index = 3;
  for (const auto& id : memory_ids) st.bind(index++, id);
  st.run();
}

// One cache lookup in the "global" metrics row at `at` (stored form).
void count_lookup(Db& db, bool hit, const std::string& at) {
  db.run(
      "INSERT INTO cache_metrics (scope, hit_count, miss_count, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(scope) DO UPDATE SET hit_count = hit_count + excluded.hit_count, "
      "miss_count = miss_count + excluded.miss_count, updated_at = excluded.updated_at",
      METRICS_SCOPE, hit ? 1 : 0, hit ? 0 : 1, at);
}

void count_entry_hit(Db& db, const std::string& entry_id) {
  db.run("UPDATE semantic_cache SET hit_count = hit_count + 1 WHERE id = ?", entry_id);
}

// Upserts the entry's row by query hash (times in stored form); the id of the row that holds it.
std::string upsert_cache_row(Db& db, const SemanticCacheEntry& entry, const std::string& created_at,
                             const std::string& expires_at) {
  db.run(std::string("INSERT INTO semantic_cache (") + CACHE_COLUMNS +
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(query_hash) DO UPDATE SET query_text = excluded.query_text, "
             "response_text = excluded.response_text, embedding_id = excluded.embedding_id, "
             "model = excluded.model, context_depth = excluded.context_depth, expires_at = excluded.expires_at",
         entry.id, entry.query_hash, entry.query_text, entry.response_text, entry.embedding_id, entry.model,
         entry.context_depth, entry.hit_count, created_at, expires_at);
  Conditions c;
  c.add("query_hash = ?", {entry.query_hash});
  auto st = db.prepare("SELECT id FROM semantic_cache" + c.where());
  c.bind(st);
  st.step();
  auto id = st.text(0);
  st.reset();
  return id;
}

std::unique_ptr<Db> open_store(const std::string& path) {
  auto db = std::make_unique<Db>(path);
  db->exec("PRAGMA foreign_keys=ON");
  db->transaction([&] { db->exec(SCHEMA); });
  return db;
}

}  // namespace

SqliteMemoryStore::SqliteMemoryStore(std::shared_ptr<const MneraEngineSettings> settings)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load())),
      db_path_(settings_->sqlite_db_path()),
      worker_(std::make_shared<DbWorker>([path = db_path_] { return open_store(path); })) {}

SqliteMemoryStore::SqliteMemoryStore(std::string db_path)
    : settings_(std::make_shared<const MneraEngineSettings>()),
      db_path_(std::move(db_path)),
      worker_(std::make_shared<DbWorker>([path = db_path_] { return open_store(path); })) {}

SqliteMemoryStore::~SqliteMemoryStore() = default;

Task<void> SqliteMemoryStore::connect() {
  auto job = [](Db&) {};
  co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::close() {
  // DbWorker::close waits for the jobs queued before it; wait off the event loop.
  auto job = [worker = worker_.get()] { worker->close(); };
  co_await run_blocking(std::move(job));
}

// ---- memories ----

Task<std::optional<StoredMemoryRecord>> SqliteMemoryStore::find_by_hash(std::string content_hash) {
  auto job = [content_hash = std::move(content_hash)](Db& db) { return read_memory(db, "content_hash", content_hash); };
  co_return co_await worker_->run(std::move(job));
}

Task<std::unordered_map<std::string, StoredMemoryRecord>> SqliteMemoryStore::find_by_hashes(
    std::vector<std::string> content_hashes) {
  auto job = [content_hashes = std::move(content_hashes)](Db& db) {
    std::unordered_map<std::string, StoredMemoryRecord> found;
    for (const auto& hash : content_hashes) {
      if (found.contains(hash)) continue;
      if (auto memory = read_memory(db, "content_hash", hash)) found.emplace(hash, std::move(*memory));
    }
    return found;
  };
  co_return co_await worker_->run(std::move(job));
}

std::function<void(Db&)> SqliteMemoryStore::row_insert(StoredMemoryRecord record) const {
  auto created_at = stored_time(record.created_at);
  auto updated_at = stored_time(record.updated_at);
  auto last_accessed_at = stored_time_opt(record.last_accessed_at);
  auto tags = json_text(nlohmann::json(record.tags));
  return [record = std::move(record), created_at = std::move(created_at), updated_at = std::move(updated_at),
          last_accessed_at = std::move(last_accessed_at), tags = std::move(tags)](Db& db) {
    db.run("INSERT INTO memories (" + MEMORY_COLUMNS + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           record.id, record.content, record.content_hash, record.memory_type, record.importance, record.source_agent,
           record.source_session, record.project_id, record.embedding_id, record.supersedes, tags, created_at,
           updated_at, last_accessed_at, record.access_count, record.is_archived);
  };
}

Task<void> SqliteMemoryStore::insert_memory(StoredMemoryRecord record) {
  auto job = row_insert(std::move(record));
  // Concurrent remembers share one commit; each returns once its row is durable.
  co_await worker_->run_grouped(std::move(job));
}

Task<void> SqliteMemoryStore::set_memory_supersedes(std::string memory_id, std::string superseded_id) {
  auto job = [memory_id = std::move(memory_id), superseded_id = std::move(superseded_id)](Db& db) {
    db.run("UPDATE memories SET supersedes = ? WHERE id = ?", superseded_id, memory_id);
  };
  co_await worker_->run(std::move(job));
}

std::unique_ptr<StoreSequence<StoredMemoryRecord>> SqliteMemoryStore::iter_memories(ExportScope scope) {
  auto read = [&worker = *worker_, conditions = scope_conditions(scope, "project_id", "created_at")](
                  std::optional<PageCursor> after) {
    Conditions c = conditions;
    if (after) c.add("(created_at > ? OR (created_at = ? AND id > ?))", {after->created_at, after->created_at, after->id});
    auto job = [c = std::move(c)](Db& db) {
      auto st = db.prepare("SELECT " + MEMORY_COLUMNS + ", created_at FROM memories" + c.where() +
                           " ORDER BY created_at ASC, id ASC LIMIT ?");
      st.bind(c.bind(st), ITER_BATCH_SIZE);
      ExportPage page;
      while (st.step()) {
        page.records.push_back(to_memory(st));
        page.last_created_at = st.text(16);
      }
      return page;
    };
    return worker.run(std::move(job));
  };
  return std::make_unique<PagedMemorySequence>(std::move(read), ITER_BATCH_SIZE);
}

Task<std::optional<StoredMemoryRecord>> SqliteMemoryStore::find_memory_by_id(std::string memory_id) {
  auto job = [memory_id = std::move(memory_id)](Db& db) { return read_memory(db, "id", memory_id); };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> SqliteMemoryStore::get_memories_by_ids(std::vector<std::string> memory_ids) {
  if (memory_ids.empty()) co_return std::vector<StoredMemoryRecord>{};
  auto job = [memory_ids = std::move(memory_ids)](Db& db) {
    Conditions c;
    c.add_in("id", memory_ids);
    auto rows = read_memories(db, "SELECT " + MEMORY_COLUMNS + " FROM memories" + c.where(), c);
    return in_id_order(std::move(rows), memory_ids);
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::touch_memories(std::vector<std::string> memory_ids, std::string accessed_at) {
  if (memory_ids.empty()) co_return;
  auto at = stored_time(accessed_at);
  auto job = [memory_ids = std::move(memory_ids), at = std::move(at)](Db& db) { touch_rows(db, memory_ids, at); };
  co_await worker_->run(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> SqliteMemoryStore::list_recent_memories(
    int limit, std::optional<MemoryFilterModel> filter_model, bool include_archived) {
  auto c = recent_conditions(filter_model, include_archived);
  auto tags = filter_model ? filter_model->tags : std::vector<std::string>{};
  auto job = [c = std::move(c), tags = std::move(tags), limit](Db& db) { return recent_memories(db, c, limit, tags); };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> SqliteMemoryStore::search_memories_by_keyword(
    std::vector<std::string> terms, int limit, std::optional<MemoryFilterModel> filter_model, bool include_archived) {
  if (terms.empty()) throw std::invalid_argument("search_memories_by_keyword needs at least one term");
  auto c = recent_conditions(filter_model, include_archived);
  std::string any_term;
  std::vector<SqlValue> patterns;
  for (const auto& term : terms) {
    any_term += any_term.empty() ? "(" : " OR ";
    any_term += "content LIKE ? ESCAPE '\\'";
    patterns.emplace_back("%" + escape_like(term) + "%");
  }
  c.add(any_term + ")", std::move(patterns));
  auto tags = filter_model ? filter_model->tags : std::vector<std::string>{};
  auto job = [c = std::move(c), tags = std::move(tags), limit](Db& db) { return recent_memories(db, c, limit, tags); };
  co_return co_await worker_->run(std::move(job));
}

Task<bool> SqliteMemoryStore::archive_memory(std::string memory_id, std::string archived_at) {
  auto at = stored_time(archived_at);
  auto job = [memory_id = std::move(memory_id), at = std::move(at)](Db& db) {
    db.run("UPDATE memories SET is_archived = 1, updated_at = ? WHERE id = ?", at, memory_id);
    return db.changes() > 0;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<bool> SqliteMemoryStore::restore_memory(std::string memory_id, std::string restored_at) {
  auto at = stored_time(restored_at);
  auto job = [memory_id = std::move(memory_id), at = std::move(at)](Db& db) {
    db.run("UPDATE memories SET is_archived = 0, updated_at = ? WHERE id = ? AND is_archived = 1", at, memory_id);
    return db.changes() > 0;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<std::string>> SqliteMemoryStore::delete_memories(std::vector<std::string> memory_ids) {
  auto job = [memory_ids = std::move(memory_ids)](Db& db) {
    return db.transaction([&] {
      std::vector<std::string> deleted;
      auto st = db.prepare("DELETE FROM memories WHERE id = ?");
      for (const auto& id : memory_ids) {
        st.bind(1, id);
        st.run();
        if (db.changes() > 0) deleted.push_back(id);
      }
      return deleted;
    });
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::int64_t> SqliteMemoryStore::count_project_memories(std::string project_id) {
  auto job = [project_id = std::move(project_id)](Db& db) {
    Conditions c;
    c.add("project_id = ?", {project_id});
    return scalar(db, "SELECT COUNT(*) FROM memories", c);
  };
  co_return co_await worker_->run(std::move(job));
}

Task<MemoryPage> SqliteMemoryStore::list_memories(std::optional<std::string> project_id, bool global_only, int page,
                                                  int page_size) {
  Conditions c;
  c.add("is_archived = 0");
  if (global_only) {
    c.add("project_id = ?", {std::string(DEFAULT_PROJECT_ID)});
  } else if (project_id && !project_id->empty()) {
    c.add("project_id = ?", {*project_id});
  }
  std::int64_t offset = (std::int64_t{page} - 1) * page_size;
  auto job = [c = std::move(c), page_size, offset](Db& db) {
    MemoryPage result;
    result.total = scalar(db, "SELECT COUNT(*) FROM memories", c);
    auto st = db.prepare("SELECT " + MEMORY_COLUMNS + " FROM memories" + c.where() +
                         " ORDER BY created_at DESC LIMIT ? OFFSET ?");
    int next = c.bind(st);
    st.bind(next, page_size).bind(next + 1, offset);
    while (st.step()) result.records.push_back(to_memory(st));
    return result;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<DayCount>> SqliteMemoryStore::memories_by_day(int days) {
  auto first_day = std::chrono::floor<std::chrono::days>(now_utc()) - std::chrono::days(days);
  auto since = format_stored(Instant(first_day));
  auto job = [since = std::move(since)](Db& db) {
    auto st = db.prepare(
        "SELECT substr(created_at, 1, 10) AS day, COUNT(*) FROM memories "
        "WHERE is_archived = 0 AND created_at >= ? GROUP BY day ORDER BY day ASC");
    st.bind(1, since);
    std::vector<DayCount> out;
    while (st.step()) out.push_back({st.text(0), st.int64(1)});
    return out;
  };
  co_return co_await worker_->run(std::move(job));
}

// ---- projects ----

std::unique_ptr<StoreSequence<ProjectRecord>> SqliteMemoryStore::iter_projects(ExportScope scope) {
  Conditions c;
  if (scope.project_filter) c.add_in("id", *scope.project_filter);
  return loaded_sequence<ProjectRecord>(*worker_, [c = std::move(c)](Db& db) {
    auto st = db.prepare(std::string("SELECT ") + PROJECT_COLUMNS + " FROM projects" + c.where() +
                         " ORDER BY created_at ASC, rowid ASC");
    c.bind(st);
    std::vector<ProjectRecord> out;
    while (st.step()) out.push_back(to_project(st));
    return out;
  });
}

Task<void> SqliteMemoryStore::upsert_project(ProjectRecord project) {
  auto job = [project = std::move(project)](Db& db) {
    db.run(
        "INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, path = excluded.path",
        project.id, project.name, project.path, now_stored());
  };
  co_await worker_->run(std::move(job));
}

Task<ProjectRef> SqliteMemoryStore::resolve_project_id(std::optional<std::string> name) {
  if (!name || name->empty()) co_return ProjectRef{std::string(DEFAULT_PROJECT_ID), "default"};
  auto job = [name = std::move(*name)](Db& db) {
    auto find = [&]() -> std::optional<ProjectRef> {
      auto st = db.prepare("SELECT id, name FROM projects WHERE name = ? ORDER BY rowid ASC LIMIT 1");
      st.bind(1, name);
      if (!st.step()) return std::nullopt;
      ProjectRef found{st.text(0), st.text(1)};
      st.reset();
      return found;
    };
    // A known project is only read: no write lock for the common case.
    if (auto known = find()) return *known;
    // Look-up again and insert in one write transaction: no other connection can add the name
    // between.
    return db.transaction([&] {
      if (auto known = find()) return *known;
      ProjectRef created{uuid4(), name};
      db.run("INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, NULL, ?)", created.id, created.name,
             now_stored());
      return created;
    });
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::optional<ProjectRecord>> SqliteMemoryStore::get_project(std::string id_or_name) {
  auto job = [key = std::move(id_or_name)](Db& db) -> std::optional<ProjectRecord> {
    for (const char* condition : {" WHERE id = ?", " WHERE name = ? ORDER BY rowid ASC LIMIT 1"}) {
      auto st = db.prepare(std::string("SELECT ") + PROJECT_COLUMNS + " FROM projects" + condition);
      st.bind(1, key);
      if (st.step()) return to_project(st);
    }
    return std::nullopt;
  };
  co_return co_await worker_->run(std::move(job));
}

// ---- statistics and semantic-cache rows ----

Task<MneraStatsModel> SqliteMemoryStore::get_mnera_stats() {
  auto job = [](Db& db) {
    auto now = now_stored();
    MneraStatsModel stats;
    Conditions none;
    Conditions archived;
    archived.add("is_archived = 1");
    Conditions live;
    live.add("expires_at > ?", {now});
    Conditions active;
    active.add("last_seen > ?", {active_agent_cutoff()});
    stats.memory_count = scalar(db, "SELECT COUNT(*) FROM memories", none);
    stats.archived_memory_count = scalar(db, "SELECT COUNT(*) FROM memories", archived);
    stats.cache_entry_count = scalar(db, "SELECT COUNT(*) FROM semantic_cache", live);
    auto counters = cache_counters(db);
    auto entry_hits = scalar(db, "SELECT SUM(hit_count) FROM semantic_cache", live);
    if (counters.hits + counters.misses > 0) {
      stats.cache_hit_rate = static_cast<double>(counters.hits) / static_cast<double>(counters.hits + counters.misses);
    } else if (stats.cache_entry_count + entry_hits > 0) {
      stats.cache_hit_rate =
          static_cast<double>(entry_hits) / static_cast<double>(stats.cache_entry_count + entry_hits);
    }
    stats.project_count = scalar(db, "SELECT COUNT(*) FROM projects", none);
    stats.agent_count = scalar(db, "SELECT COUNT(*) FROM agents", active);
    return stats;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<CacheStatsResponse> SqliteMemoryStore::get_cache_stats() {
  auto job = [](Db& db) {
    CacheStatsResponse stats;
    auto st = db.prepare("SELECT COUNT(*), MIN(created_at), MAX(created_at) FROM semantic_cache WHERE expires_at > ?");
    st.bind(1, now_stored());
    if (st.step()) {
      stats.total_entries = st.int64(0);
      stats.oldest_entry_at = wire_time(st.opt_text(1));
      stats.newest_entry_at = wire_time(st.opt_text(2));
      st.reset();
    }
    auto counters = cache_counters(db);
    stats.hit_count = counters.hits;
    stats.miss_count = counters.misses;
    if (counters.hits + counters.misses > 0) {
      stats.hit_rate = static_cast<double>(counters.hits) / static_cast<double>(counters.hits + counters.misses);
    }
    return stats;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::record_cache_lookup(bool hit, std::string happened_at) {
  auto at = stored_time(happened_at);
  auto job = [hit, at = std::move(at)](Db& db) { count_lookup(db, hit, at); };
  co_await worker_->run(std::move(job));
}

bool SqliteMemoryStore::no_recall_answers() const {
  // A closed connection may reopen on a file changed meanwhile.
  return cache_rows_->clean_at.load() == cache_rows_->queued.load() && worker_->is_open() &&
         cache_rows_->clean_connection.load() == worker_->generation();
}

Task<std::vector<std::string>> SqliteMemoryStore::invalidate_recall_cache(std::optional<std::string>) {
  if (no_recall_answers()) co_return std::vector<std::string>{};
  // A group write: it shares its commit with the memory write that calls for it.
  auto ids = std::make_shared<std::vector<std::string>>();
  auto written_before = std::make_shared<std::uint64_t>(0);
  auto connection = std::make_shared<std::uint64_t>(0);
  auto job = [ids, written_before, connection, ledger = cache_rows_, worker = worker_.get()](Db& db) {
    ids->clear();
    *written_before = ledger->written.load();
    *connection = worker->generation();
    auto st = db.prepare("DELETE FROM semantic_cache WHERE model LIKE ? ESCAPE '\\' RETURNING id");
    st.bind(1, RECALL_MODEL_PATTERN);
    while (st.step()) ids->push_back(st.text(0));
  };
  // Once committed, no recall answer written before the delete is left.
  auto after_commit = [written_before, connection, ledger = cache_rows_] {
    ledger->clean_at = *written_before;
    ledger->clean_connection = *connection;
  };
  co_await worker_->run_grouped(std::move(job), std::move(after_commit));
  co_return std::move(*ids);
}

Task<std::string> SqliteMemoryStore::upsert_cache_entry(SemanticCacheEntry entry) {
  auto created_at = stored_time(entry.created_at);
  auto expires_at = stored_time(entry.expires_at);
  auto job = [entry = std::move(entry), created_at = std::move(created_at), expires_at = std::move(expires_at),
              ledger = cache_rows_](Db& db) {
    row_written(*ledger);
    return db.transaction([&] { return upsert_cache_row(db, entry, created_at, expires_at); });
  };
  cache_row_queued();
  co_return co_await worker_->run(std::move(job));
}

Task<std::optional<SemanticCacheEntry>> SqliteMemoryStore::fetch_cache_entry(std::string entry_id) {
  auto job = [entry_id = std::move(entry_id)](Db& db) -> std::optional<SemanticCacheEntry> {
    auto st = db.prepare(std::string("SELECT ") + CACHE_COLUMNS + " FROM semantic_cache WHERE id = ?");
    st.bind(1, entry_id);
    if (!st.step()) return std::nullopt;
    return SemanticCacheEntry{st.text(0),
                              st.text(1),
                              st.text(2),
                              st.text(3),
                              st.opt_text(4),
                              st.text(5),
                              st.int64(6),
                              st.int64(7),
                              stored_to_wire(st.text(8)),
                              stored_to_wire(st.text(9))};
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::increment_cache_hit_count(std::string entry_id) {
  auto job = [entry_id = std::move(entry_id)](Db& db) { count_entry_hit(db, entry_id); };
  co_await worker_->run(std::move(job));
}

Task<RecallActivityResult> SqliteMemoryStore::record_recall_activity(RecallActivity activity) {
  // Times are checked before anything is written.
  std::string touched_at = activity.touched_ids.empty() ? std::string() : stored_time(activity.touched_at);
  std::string looked_up_at = activity.cache_hit ? stored_time(activity.looked_up_at) : std::string();
  std::string drop_before = activity.drop_expired_at ? stored_time(*activity.drop_expired_at) : std::string();
  std::string created_at, expires_at;
  if (activity.new_entry) {
    created_at = stored_time(activity.new_entry->created_at);
    expires_at = stored_time(activity.new_entry->expires_at);
  }
  // A group write: it shares its commit with the recall's vector write, and with any other writes
  // queued meanwhile. Lazy: the recall has answered already, and losing this bookkeeping to a
  // power cut costs nothing but a cache entry and some access counts.
  auto result = std::make_shared<RecallActivityResult>();
  const bool writes_entry = activity.new_entry.has_value();
  auto job = [result, activity = std::move(activity), touched_at = std::move(touched_at),
              looked_up_at = std::move(looked_up_at), drop_before = std::move(drop_before),
              created_at = std::move(created_at), expires_at = std::move(expires_at),
              ledger = cache_rows_](Db& db) {
    *result = {};
    if (!drop_before.empty()) {
      auto st = db.prepare("DELETE FROM semantic_cache WHERE model LIKE ? ESCAPE '\\' AND expires_at <= ? RETURNING id");
      st.bind_all(RECALL_MODEL_PATTERN, drop_before);
      while (st.step()) result->dropped_ids.push_back(st.text(0));
    }
    if (!activity.touched_ids.empty()) touch_rows(db, activity.touched_ids, touched_at);
    if (activity.cache_hit) {
      if (activity.hit_entry_id) count_entry_hit(db, *activity.hit_entry_id);
      count_lookup(db, *activity.cache_hit, looked_up_at);
    }
    if (activity.new_entry) {
      row_written(*ledger);
      result->entry_id = upsert_cache_row(db, *activity.new_entry, created_at, expires_at);
    }
  };
  if (writes_entry) cache_row_queued();
  co_await worker_->run_grouped(std::move(job), {}, Durability::lazy);
  co_return std::move(*result);
}

// ---- shares and agents ----

Task<void> SqliteMemoryStore::create_memory_shares(std::string memory_id, std::string source_agent,
                                                   std::vector<std::string> target_agent_ids) {
  if (target_agent_ids.empty()) co_return;
  auto job = [memory_id = std::move(memory_id), source_agent = std::move(source_agent),
              targets = std::move(target_agent_ids)](Db& db) {
    db.transaction([&] {
      auto st = db.prepare(
          "INSERT INTO memory_shares (id, memory_id, source_agent_id, target_agent_id, shared_at, acknowledged_at) "
          "VALUES (?, ?, ?, ?, ?, NULL)");
      for (const auto& target : targets) {
        st.bind_all(uuid4(), memory_id, source_agent, target, now_stored());
        st.run();
      }
    });
  };
  co_await worker_->run(std::move(job));
}

Task<std::vector<PendingShare>> SqliteMemoryStore::fetch_pending_shares(std::string agent_id) {
  auto job = [agent_id = std::move(agent_id)](Db& db) {
    auto st = db.prepare("SELECT s.id, " + memory_columns("m.") +
                         " FROM memory_shares s JOIN memories m ON m.id = s.memory_id "
                         "WHERE s.target_agent_id = ? AND s.acknowledged_at IS NULL "
                         "ORDER BY s.shared_at ASC, s.rowid ASC");
    st.bind(1, agent_id);
    std::vector<PendingShare> out;
    while (st.step()) out.push_back({st.text(0), to_memory(st, 1)});
    return out;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::acknowledge_shares(std::vector<std::string> share_ids) {
  if (share_ids.empty()) co_return;
  auto job = [share_ids = std::move(share_ids)](Db& db) {
    Conditions c;
    c.add_in("id", share_ids);
    auto st = db.prepare("UPDATE memory_shares SET acknowledged_at = ?" + c.where());
    st.bind(1, now_stored());
    int index = 2;
    for (const auto& id : share_ids) st.bind(index++, id);
    st.run();
  };
  co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::upsert_agent(AgentHeartbeatRequest request) {
  auto job = [request = std::move(request)](Db& db) {
    db.run(
        "INSERT INTO agents (id, agent_type, display_name, last_seen) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET agent_type = excluded.agent_type, display_name = excluded.display_name, "
        "last_seen = excluded.last_seen",
        uuid5_dns(request.id), request.agent_type, request.display_name, now_stored());
  };
  co_await worker_->run(std::move(job));
}

Task<std::vector<AgentRegistrationModel>> SqliteMemoryStore::list_active_agents() {
  auto job = [](Db& db) {
    auto st = db.prepare(
        "SELECT id, agent_type, display_name, last_seen FROM agents WHERE last_seen > ? ORDER BY last_seen DESC");
    st.bind(1, active_agent_cutoff());
    std::vector<AgentRegistrationModel> out;
    while (st.step()) {
      auto seen = stored_to_wire(st.text(3));
      out.push_back({st.text(0), st.text(1), st.text(2), std::nullopt, std::nullopt, seen, seen, "active"});
    }
    return out;
  };
  co_return co_await worker_->run(std::move(job));
}

// ---- audit runs ----

Task<void> SqliteMemoryStore::save_audit_run(AuditRunRecord run) {
  auto run_at = stored_time(run.run_at);
  auto findings = json_text(run.findings);
  auto job = [run = std::move(run), run_at = std::move(run_at), findings = std::move(findings)](Db& db) {
    db.run(std::string("INSERT INTO audit_runs (") + AUDIT_COLUMNS + ") VALUES (?, ?, ?, ?, ?, ?, ?)", run.id,
           run.scope, run.project_id, findings, run.memories_analyzed, run.suppressed_count, run_at);
  };
  co_await worker_->run(std::move(job));
}

Task<std::optional<AuditRunRecord>> SqliteMemoryStore::get_audit_run(std::string run_id) {
  auto job = [run_id = std::move(run_id)](Db& db) -> std::optional<AuditRunRecord> {
    auto st = db.prepare(std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs WHERE id = ?");
    st.bind(1, run_id);
    if (!st.step()) return std::nullopt;
    return to_audit_run(st);
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<AuditHistoryEntry>> SqliteMemoryStore::get_audit_history(std::optional<std::string> scope,
                                                                          std::optional<std::string> project_id,
                                                                          int limit) {
  Conditions c;
  if (scope && !scope->empty()) c.add("scope = ?", {*scope});
  if (project_id && !project_id->empty()) c.add("project_id = ?", {*project_id});
  auto job = [c = std::move(c), limit](Db& db) {
    auto st = db.prepare(std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs" + c.where() +
                         " ORDER BY run_at DESC LIMIT ?");
    st.bind(c.bind(st), limit);
    std::vector<AuditHistoryEntry> out;
    while (st.step()) {
      auto run = to_audit_run(st);
      out.push_back(
          {run.id, run.scope, run.project_id, run.memories_analyzed, run.run_at, finding_counts(run.findings)});
    }
    return out;
  };
  co_return co_await worker_->run(std::move(job));
}

std::unique_ptr<StoreSequence<AuditRunRecord>> SqliteMemoryStore::iter_audit_runs(ExportScope scope) {
  auto c = scope_conditions(scope, "project_id", "run_at");
  return loaded_sequence<AuditRunRecord>(*worker_, [c = std::move(c)](Db& db) {
    auto st =
        db.prepare(std::string("SELECT ") + AUDIT_COLUMNS + " FROM audit_runs" + c.where() + " ORDER BY run_at ASC");
    c.bind(st);
    std::vector<AuditRunRecord> out;
    while (st.step()) out.push_back(to_audit_run(st));
    return out;
  });
}

}  // namespace mnera
