// The engine's settings: every configurable value, read from the process environment and two
// optional env files (environment > <MNERA_DATA_DIR>/mnera.env > .env > default).
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace mnera {

// A setting whose value cannot be read as its type. what() names each bad setting by its
// environment name and field name; the values of secret settings never appear in it.
class SettingsError : public std::runtime_error {
 public:
  SettingsError(std::vector<std::string> settings, const std::string& message)
      : std::runtime_error(message), settings_(std::move(settings)) {}
  // Environment names of the bad settings, e.g. {"TOLLVEX_REQUEST_TIMEOUT_SECONDS"}.
  const std::vector<std::string>& settings() const { return settings_; }

 private:
  std::vector<std::string> settings_;
};

// An environment as a name -> value map.
using EnvironMap = std::map<std::string, std::string>;

// The current process environment.
EnvironMap process_environ();

// The env files for `environ`, weakest first: ".env", then "<MNERA_DATA_DIR>/mnera.env" when
// MNERA_DATA_DIR is not blank (a leading ~ is expanded).
std::vector<std::string> settings_env_files(const EnvironMap& environ);
// The list for the process environment as it was at first use; computed once.
const std::vector<std::string>& settings_env_files();

// Reads an env file: `NAME=value` lines, `export ` prefixes, # comments, blank lines, single
// quotes (literal) and double quotes (with \n \t \" \\ escapes); later lines win. A missing or
// unreadable file gives an empty map.
EnvironMap read_env_file(const std::string& path);

// Every setting of the engine; a default-built object holds the defaults.
struct MneraEngineSettings {
  std::string tollvex_base_url;                   // TOLLVEX_BASE_URL
  double tollvex_request_timeout_seconds = 30.0;  // TOLLVEX_REQUEST_TIMEOUT_SECONDS
  double tollvex_health_timeout_seconds = 3.0;    // TOLLVEX_HEALTH_TIMEOUT_SECONDS
  std::string tollvex_api_token;                  // TOLLVEX_API_TOKEN (secret: never logged)
  std::string tollvex_endpoint_file;              // TOLLVEX_ENDPOINT_FILE
  bool warmup_embeddings_on_startup = false;      // MNERA_WARMUP_EMBEDDINGS
  std::string backend = "docker";                 // MNERA_BACKEND
  std::string data_dir = ".mnera-data";           // MNERA_DATA_DIR
  std::string database_url =                      // DATABASE_URL (secret: never logged)
      "postgresql://agentmnera@localhost:5432/agentmnera";
  std::string redis_url = "redis://localhost:6379";  // REDIS_URL
  std::string qdrant_url = "http://localhost:6333";  // QDRANT_URL
  std::string nats_url = "nats://localhost:4222";    // NATS_URL
  std::int64_t redis_memory_ttl_seconds = 3600;      // REDIS_MEMORY_TTL_SECONDS
  // Bounds of the Postgres store's waits (0 leaves one unbounded): a statement waiting for a lock,
  // a statement running, a session idle inside a transaction (ended by the server), and the wait
  // for a COMMIT's answer, which is also the bound of unacknowledged data and of idleness before
  // keepalive probes on its sockets.
  double postgres_lock_timeout_seconds = 5.0;              // MNERA_PG_LOCK_TIMEOUT_SECONDS
  double postgres_statement_timeout_seconds = 60.0;        // MNERA_PG_STATEMENT_TIMEOUT_SECONDS
  double postgres_idle_transaction_timeout_seconds = 5.0;  // MNERA_PG_IDLE_TRANSACTION_TIMEOUT_SECONDS
  double postgres_answer_timeout_seconds = 10.0;           // MNERA_PG_ANSWER_TIMEOUT_SECONDS
  // How often the upkeep of the vector index runs after the one at start-up (vectors without rows
  // removed, rows without vectors given one); 0: only at start-up.
  double vector_upkeep_interval_seconds = 3600.0;  // MNERA_VECTOR_UPKEEP_INTERVAL_SECONDS
  // How old a vector without a row must be before the upkeep removes it: a write of another engine
  // that shares the index may be between its vector and its row for up to this long.
  double vector_orphan_grace_seconds = 600.0;                            // MNERA_VECTOR_ORPHAN_GRACE_SECONDS
  bool enable_consumers = false;                                         // MNERA_ENGINE_ENABLE_CONSUMERS
  double consumer_poll_timeout_seconds = 1.0;                            // CONSUMER_POLL_TIMEOUT_SECONDS
  double cache_similarity_threshold = 0.85;                              // CACHE_SIMILARITY_THRESHOLD
  std::int64_t cache_ttl_seconds = 86400;                                // CACHE_TTL_SECONDS
  double conflict_similarity_threshold = 0.92;                           // CONFLICT_SIMILARITY_THRESHOLD
  std::int64_t artifact_project_quota = 1000;                            // ARTIFACT_PROJECT_QUOTA
  std::int64_t artifact_global_quota = 10000;                            // ARTIFACT_GLOBAL_QUOTA
  bool workspace_watcher_enabled = false;                                // WORKSPACE_WATCHER_ENABLED
  std::string workspace_watcher_paths_raw;                               // WORKSPACE_WATCHER_PATHS
  std::int64_t workspace_watcher_debounce_ms = 500;                      // WORKSPACE_WATCHER_DEBOUNCE_MS
  std::string extract_model = "qwen3:8b";                                // EXTRACT_MODEL
  std::string conflict_model = "llama3.1:8b";                            // CONFLICT_MODEL
  std::string context_model = "qwen3:4b";                                // CONTEXT_MODEL
  std::string embed_model = "llamaserver-nomic-embed-text-v1-5-q4-k-m";  // EMBED_MODEL
  double write_dedup_threshold = 0.87;                                   // WRITE_DEDUP_THRESHOLD (checked, unused)
  std::int64_t embed_context_length = 2048;                              // EMBED_CONTEXT_LENGTH (checked, unused)

  // Reads the env files of settings_env_files() and the process environment afresh.
  // Throws SettingsError when a value cannot be read as its setting's type.
  static MneraEngineSettings load();
  // Same from explicit sources: `env_files` weakest first, then `environ` over them.
  static MneraEngineSettings load_from(const std::vector<std::string>& env_files, const EnvironMap& environ);

  // backend, trimmed and lower-cased, is "embedded".
  bool is_embedded() const;
  // <data_dir>/mnera.db with a leading ~ expanded; creates the data directory (throws
  // std::filesystem::filesystem_error when it cannot).
  std::string sqlite_db_path() const;
  // <data_dir>/connections.db, created the same way.
  std::string connections_db_path() const;
  // The data directory with a leading ~ expanded (not created).
  std::string data_dir_path() const;
  // workspace_watcher_paths_raw split at commas, pieces trimmed, blanks dropped, ~ expanded.
  std::vector<std::string> workspace_watcher_paths() const;
  // tollvex_base_url or tollvex_endpoint_file is not blank.
  bool tollvex_configured() const;
};

// A leading "~" or "~/" of `path` replaced by the user's home folder; other paths unchanged.
std::string expand_user(const std::string& path);

}  // namespace mnera
