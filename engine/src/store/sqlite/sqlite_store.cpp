// SqliteMemoryStore: the schema, the connection and read snapshots.
#include "store/sqlite/sqlite_store.h"

#include "common/db.h"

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

std::unique_ptr<Db> open_store(const std::string& path) {
  // Runs once per connection that the worker's factory opens; foreign-key enforcement is per
  // connection in SQLite, so it is set before any schema or data statement runs on it.
  auto db = std::make_unique<Db>(path);
  db->exec("PRAGMA foreign_keys=ON");
  // The whole schema goes through as one transaction, so a failure partway leaves no half-made set
  // of tables. Every statement is IF NOT EXISTS, so on an existing file nothing changes, including
  // a table whose columns differ from these.
  db->transaction([&] { db->exec(SCHEMA); });
  return db;
}

}  // namespace

// A null `settings` falls back to MneraEngineSettings::load(). Members initialise in declaration
// order (settings_, db_path_, worker_), which lets db_path_ read settings_ and the worker's
// factory copy db_path_. Reordering those fields in the header would break this.
SqliteMemoryStore::SqliteMemoryStore(std::shared_ptr<const MneraEngineSettings> settings)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load())),
      db_path_(settings_->sqlite_db_path()),
      worker_(std::make_shared<DbWorker>([path = db_path_] { return open_store(path); })) {}

// Default-constructed settings, not loaded ones, so nothing is read from the environment or config
// here.
SqliteMemoryStore::SqliteMemoryStore(std::string db_path)
    : settings_(std::make_shared<const MneraEngineSettings>()),
      db_path_(std::move(db_path)),
      worker_(std::make_shared<DbWorker>([path = db_path_] { return open_store(path); })) {}

SqliteMemoryStore::~SqliteMemoryStore() = default;

// The job ignores its Db&. Awaiting it only makes the worker run a job that is handed a
// connection, and any failure in doing so reaches the caller of connect.
Task<void> SqliteMemoryStore::connect() {
  auto job = [](Db&) {};
  co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::close() {
  // DbWorker::close waits for the jobs queued before it; wait off the event loop.
  auto job = [worker = worker_.get()] { worker->close(); };
  // The lambda holds a raw DbWorker pointer. It stays valid only because worker_ is owned by this
  // store, and the store is expected to outlive this await.
  co_await run_blocking(std::move(job));
}

// The work is queued as a single worker job, so no other job on that worker can run statements
// between BEGIN and the final ROLLBACK.
Task<void> SqliteMemoryStore::snapshot_transaction(std::function<void(Db&)> reads) {
  auto job = [reads = std::move(reads)](Db& db) {
    // A plain BEGIN is deferred: the snapshot is fixed by the first read inside `reads`, not by
    // BEGIN itself.
    db.exec("BEGIN");
    try {
      reads(db);
    } catch (...) {
      // A failed statement may have ended the transaction already; the first error is the one told.
      sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    // The success path also rolls back rather than committing, so any write made inside `reads` is
    // thrown away.
    db.exec("ROLLBACK");
  };
  // `reads` runs on the worker thread, not the caller's. Anything it captures by reference must
  // stay alive until this await finishes, which the caller does by awaiting the task.
  co_await worker_->run(std::move(job));
}

}  // namespace mnera
