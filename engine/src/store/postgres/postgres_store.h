// The server-mode memory store on Postgres. Statements run on the store's worker threads, each
// operation on one connection borrowed from a pool of at most 5; the pool opens on first use.
// The deployment creates projects, memories, semantic_cache, audit_runs and agents beforehand
// (engine/sql/postgres_schema.sql); the store creates its own five tables on connect.
// Identifiers are UUIDs: a value that is not one where an id is expected fails the operation with
// the database's data error (get_project alone falls back to a name look-up). Project names are
// canonical (store/project_naming.h), so two paths into one repository resolve to one project.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <pqxx/connection>

#include "common/shared_rounds.h"
#include "core/config.h"
#include "store/memory_store.h"
#include "store/project_naming.h"

namespace mnera {

class PgPool;

class PostgresMemoryStore : public MemoryStore {
 public:
  // Maps a raw project name to the name stored.
  using ProjectNaming = std::function<std::string(const std::string&)>;

  // Uses settings.database_url; no database access until the first operation. `naming` defaults
  // to canonical_project_name with the default temporary roots.
  explicit PostgresMemoryStore(std::shared_ptr<const MneraEngineSettings> settings, ProjectNaming naming = nullptr);
  ~PostgresMemoryStore() override;

  Task<void> connect() override;
  Task<void> close() override;
  // Postgres text cannot hold U+0000 (and libpq takes values as C strings).
  bool keeps_nul_text() const override { return false; }

  Task<std::optional<StoredMemoryRecord>> find_by_hash(std::string content_hash) override;
  Task<void> insert_memory(StoredMemoryRecord record) override;
  Task<void> set_memory_supersedes(std::string memory_id, std::string superseded_id) override;
  std::unique_ptr<StoreSequence<StoredMemoryRecord>> iter_memories(ExportScope scope) override;
  Task<std::optional<StoredMemoryRecord>> find_memory_by_id(std::string memory_id) override;
  Task<std::vector<StoredMemoryRecord>> get_memories_by_ids(std::vector<std::string> memory_ids) override;
  Task<void> touch_memories(std::vector<std::string> memory_ids, std::string accessed_at) override;
  // With tags the condition is part of the statement: exactly `limit` rows come back while that
  // many match. Keywords ignore case by the database's rules (beyond ASCII too).
  Task<std::vector<StoredMemoryRecord>> list_recent_memories(int limit, std::optional<MemoryFilterModel> filter_model,
                                                             bool include_archived) override;
  Task<std::vector<StoredMemoryRecord>> search_memories_by_keyword(std::vector<std::string> terms, int limit,
                                                                   std::optional<MemoryFilterModel> filter_model,
                                                                   bool include_archived) override;
  Task<bool> archive_memory(std::string memory_id, std::string archived_at) override;
  Task<bool> restore_memory(std::string memory_id, std::string restored_at) override;
  // One statement per id, each committed on its own.
  Task<std::vector<std::string>> delete_memories(std::vector<std::string> memory_ids) override;
  Task<std::int64_t> count_project_memories(std::string project_id) override;
  Task<MemoryPage> list_memories(std::optional<std::string> project_id = std::nullopt, bool global_only = false,
                                 int page = 1, int page_size = 50) override;
  // The window starts exactly `days` x 24 hours before the database's current time.
  Task<MemoryPageIndex> index_memory_page(std::optional<std::string> project_id, bool global_only, int page,
                                          int page_size) override;
  Task<MemoryPage> list_memory_outlines(std::optional<std::string> project_id, bool global_only, int page,
                                        int page_size) override;
  Task<std::vector<DayCount>> memories_by_day(int days = 30) override;

  std::unique_ptr<StoreSequence<ProjectRecord>> iter_projects(ExportScope scope) override;
  Task<void> upsert_project(ProjectRecord project) override;
  // The canonical name of `name`, looked up and created in one transaction.
  Task<ProjectRef> resolve_project_id(std::optional<std::string> name) override;
  // By id; by name only when the value is not a UUID.
  Task<std::optional<ProjectRecord>> get_project(std::string id_or_name) override;

  Task<MneraStatsModel> get_mnera_stats() override;
  Task<CacheStatsResponse> get_cache_stats() override;
  Task<void> record_cache_lookup(bool hit, std::string happened_at) override;
  Task<std::vector<std::string>> invalidate_recall_cache(std::optional<std::string> project_id) override;
  Task<std::string> upsert_cache_entry(SemanticCacheEntry entry) override;
  // The generation lives in a table of its own, shared by every engine on the database; a drop
  // raises it and deletes in one transaction, and a store holds it (FOR SHARE) while it writes.
  Task<std::int64_t> recall_answers_generation() override;
  Task<std::optional<std::string>> upsert_recall_answer(SemanticCacheEntry entry, std::int64_t generation) override;
  Task<std::optional<SemanticCacheEntry>> fetch_cache_entry(std::string entry_id) override;
  Task<std::vector<std::string>> cache_entry_ids_among(std::vector<std::string> entry_ids) override;
  Task<void> increment_cache_hit_count(std::string entry_id) override;

  Task<void> create_memory_shares(std::string memory_id, std::string source_agent,
                                  std::vector<std::string> target_agent_ids) override;
  Task<std::vector<PendingShare>> fetch_pending_shares_to_any(std::vector<std::string> agent_ids) override;
  Task<void> acknowledge_shares(std::vector<std::string> share_ids) override;
  Task<void> upsert_agent(AgentHeartbeatRequest request) override;
  Task<std::vector<AgentRegistrationModel>> list_active_agents() override;

  Task<void> save_audit_run(AuditRunRecord run) override;
  Task<std::optional<AuditRunRecord>> get_audit_run(std::string run_id) override;
  Task<std::vector<AuditHistoryEntry>> get_audit_history(std::optional<std::string> scope = std::nullopt,
                                                         std::optional<std::string> project_id = std::nullopt,
                                                         int limit = 20) override;
  std::unique_ptr<StoreSequence<AuditRunRecord>> iter_audit_runs(ExportScope scope) override;

  // Context artifacts (postgres_artifacts.cpp). Quota checks and the insert are separate
  // statements; a racing upload of the same text gets the stored row, deduplicated.
  Task<ArtifactCreateResult> create_or_get_artifact(ArtifactUpload upload) override;
  Task<std::optional<ArtifactCreateResponse>> get_artifact_by_id(std::string project_id,
                                                                 std::string artifact_id) override;
  Task<std::optional<ArtifactCreateResponse>> get_artifact_by_id_any_project(std::string artifact_id) override;
  Task<std::optional<ArtifactBody>> read_artifact_body(std::string project_id, std::string artifact_id) override;
  Task<ArtifactCleanupResult> cleanup_expired_artifact_bodies(std::string now) override;
  Task<std::vector<ArtifactSourceModel>> list_artifact_sources(std::string artifact_id) override;
  Task<void> record_expansion_metrics(std::int64_t latency_ms, std::int64_t returned_tokens) override;
  Task<ExpansionStatsResponse> get_expansion_stats() override;

  // Runs `fn(connection)` on a worker thread with one pooled connection, connecting first; a
  // connection that broke meanwhile is dropped from the pool. When the connection was lost before
  // `fn` changed anything, `fn` runs once more on a fresh one: each run works on a copy of `fn`, so
  // that what a run adds to its captures (placeholders, say) does not carry over. The loss of
  // Postgres is thrown as StoreUnavailable.
  template <class F>
  Task<std::invoke_result_t<F&, pqxx::connection&>> with_connection(F fn) {
    using R = std::invoke_result_t<F&, pqxx::connection&>;
    auto job = [this, fn = std::move(fn)]() mutable -> R {
      auto run = [&fn](pqxx::connection& c) -> R {
        if constexpr (std::is_copy_constructible_v<F>) {
          F once = fn;
          return once(c);
        } else {
          return fn(c);
        }
      };
      if constexpr (std::is_void_v<R>) {
        on_connection([&](pqxx::connection& c) { run(c); });
      } else {
        std::optional<R> out;
        on_connection([&](pqxx::connection& c) { out.emplace(run(c)); });
        return std::move(*out);
      }
    };
    return run_on(pool_executor(), std::move(job));
  }

 private:
  // One page of the memory list read with `columns` (the order of to_memory).
  Task<MemoryPage> list_page_with(const std::string& columns, std::optional<std::string> project_id, bool global_only,
                                  int page, int page_size);
  asio::any_io_executor pool_executor();
  // Connects when needed, borrows a connection and runs `body` on it (worker threads only).
  void on_connection(const std::function<void(pqxx::connection&)>& body);
  // The pool with every engine table ensured, opened when there is none (worker threads only).
  std::shared_ptr<PgPool> ready_pool();

  const std::shared_ptr<const MneraEngineSettings> settings_;
  const ProjectNaming naming_;
  std::mutex mutex_;
  std::shared_ptr<PgPool> pool_;        // guarded by mutex_; null until connected
  std::array<bool, 6> tables_ready_{};  // guarded by mutex_; one flag per engine table
  asio::thread_pool threads_;
  // Drops of the recall answers asked for while one runs share the next (see
  // invalidate_recall_cache).
  SharedRounds<std::vector<std::string>> drops_;
};

}  // namespace mnera
