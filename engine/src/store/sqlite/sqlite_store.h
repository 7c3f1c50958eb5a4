// The embedded memory store: one SQLite file (mnera.db) whose connection is owned by a worker
// thread; each operation is one job on it, and an operation of several statements is one
// transaction.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "store/memory_store.h"

namespace mnera {

class Db;
class DbWorker;

class SqliteMemoryStore : public MemoryStore, public MemoryRowJobs {
 public:
  // Uses settings.sqlite_db_path(), taken once here. No database access until the first operation.
  explicit SqliteMemoryStore(std::shared_ptr<const MneraEngineSettings> settings);
  // Uses the file at `db_path` with default settings.
  explicit SqliteMemoryStore(std::string db_path);
  ~SqliteMemoryStore() override;

  const std::string& db_path() const { return db_path_; }
  // The worker that owns this store's connection; the embedded vector index runs its jobs on it
  // too (see SqliteVectorStore).
  const std::shared_ptr<DbWorker>& worker() const override { return worker_; }
  const MneraEngineSettings& settings() const { return *settings_; }

  Task<void> connect() override;
  Task<void> close() override;

  Task<std::optional<StoredMemoryRecord>> find_by_hash(std::string content_hash) override;
  // One job on the worker for all the hashes.
  Task<std::unordered_map<std::string, StoredMemoryRecord>> find_by_hashes(
      std::vector<std::string> content_hashes) override;
  Task<void> insert_memory(StoredMemoryRecord record) override;
  Task<void> set_memory_supersedes(std::string memory_id, std::string superseded_id) override;
  std::unique_ptr<StoreSequence<StoredMemoryRecord>> iter_memories(ExportScope scope) override;
  Task<std::optional<StoredMemoryRecord>> find_memory_by_id(std::string memory_id) override;
  Task<std::vector<StoredMemoryRecord>> get_memories_by_ids(std::vector<std::string> memory_ids) override;
  Task<void> touch_memories(std::vector<std::string> memory_ids, std::string accessed_at) override;
  Task<std::vector<StoredMemoryRecord>> list_recent_memories(int limit, std::optional<MemoryFilterModel> filter_model,
                                                             bool include_archived) override;
  Task<std::vector<StoredMemoryRecord>> search_memories_by_keyword(std::vector<std::string> terms, int limit,
                                                                   std::optional<MemoryFilterModel> filter_model,
                                                                   bool include_archived) override;
  Task<bool> archive_memory(std::string memory_id, std::string archived_at) override;
  Task<bool> restore_memory(std::string memory_id, std::string restored_at) override;
  Task<std::vector<std::string>> delete_memories(std::vector<std::string> memory_ids) override;
  Task<std::int64_t> count_project_memories(std::string project_id) override;
  Task<MemoryPage> list_memories(std::optional<std::string> project_id = std::nullopt, bool global_only = false,
                                 int page = 1, int page_size = 50) override;
  Task<MemoryPageIndex> index_memory_page(std::optional<std::string> project_id, bool global_only, int page,
                                          int page_size) override;
  Task<MemoryPage> list_memory_outlines(std::optional<std::string> project_id, bool global_only, int page,
                                        int page_size) override;
  Task<std::vector<DayCount>> memories_by_day(int days = 30) override;

  std::unique_ptr<StoreSequence<ProjectRecord>> iter_projects(ExportScope scope) override;
  Task<void> upsert_project(ProjectRecord project) override;
  Task<ProjectRef> resolve_project_id(std::optional<std::string> name) override;
  Task<std::optional<ProjectRecord>> get_project(std::string id_or_name) override;

  Task<MneraStatsModel> get_mnera_stats() override;
  Task<CacheStatsResponse> get_cache_stats() override;
  Task<void> record_cache_lookup(bool hit, std::string happened_at) override;
  Task<std::vector<std::string>> invalidate_recall_cache(std::optional<std::string> project_id) override;
  Task<std::string> upsert_cache_entry(SemanticCacheEntry entry) override;
  // Kept in this process (one engine owns the file): no trip to the worker.
  Task<std::int64_t> recall_answers_generation() override;
  Task<std::optional<std::string>> upsert_recall_answer(SemanticCacheEntry entry, std::int64_t generation) override;
  Task<std::optional<SemanticCacheEntry>> fetch_cache_entry(std::string entry_id) override;
  Task<std::vector<std::string>> cache_entry_ids_among(std::vector<std::string> entry_ids) override;
  Task<void> increment_cache_hit_count(std::string entry_id) override;
  // One transaction for all of them, expired recall answers dropped first.
  Task<RecallActivityResult> record_recall_activity(RecallActivity activity) override;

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

  // Context artifacts (sqlite_artifacts.cpp).
  Task<ArtifactCreateResult> create_or_get_artifact(ArtifactUpload upload) override;
  Task<std::optional<ArtifactCreateResponse>> get_artifact_by_id(std::string project_id,
                                                                 std::string artifact_id) override;
  Task<std::optional<ArtifactCreateResponse>> get_artifact_by_id_any_project(std::string artifact_id) override;
  Task<std::optional<ArtifactBody>> read_artifact_body(std::string project_id, std::string artifact_id) override;
  Task<ArtifactCleanupResult> cleanup_expired_artifact_bodies(std::string now) override;
  Task<std::vector<ArtifactSourceModel>> list_artifact_sources(std::string artifact_id) override;
  Task<void> record_expansion_metrics(std::int64_t latency_ms, std::int64_t returned_tokens) override;
  Task<ExpansionStatsResponse> get_expansion_stats() override;

  // The write of insert_memory as a job for this store's worker (times checked here), for a caller
  // that writes the row in one transaction with other writes on that worker.
  std::function<void(Db&)> row_insert(StoredMemoryRecord record) const override;
  std::vector<StoredMemoryRecord> read_rows(Db& db, const std::vector<std::string>& memory_ids) const override;
  const MemoryRowJobs* row_jobs() const override { return this; }

  // Runs `reads` on the store's connection inside a transaction that is always rolled back, so
  // every read sees one snapshot and nothing `reads` writes is kept.
  Task<void> snapshot_transaction(std::function<void(Db&)> reads);

 private:
  // What the store knows of the recall answers in the cache, so that a memory write with none to
  // drop (the usual case: a run of writes between recalls) queues no delete. Counts of cache row
  // writes handed to the worker and run there, and the second count as it was when a delete of
  // every recall answer last committed, on connection number `clean_connection`.
  // The recall-answer generation is counted twice: `drops` by each drop as it is asked for,
  // and `drops_committed`, which a recall reads, once that drop and the writes queued before it
  // have committed (and so are visible to searches). A recall that read it before a drop (or
  // while one was not yet committed) finds `drops` moved on when its answer comes to be stored.
  struct CacheRowLedger {
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> clean_at{UINT64_MAX};
    std::atomic<std::uint64_t> clean_connection{0};
    std::atomic<std::int64_t> drops{0};            // counted by each drop as it is asked for
    std::atomic<std::int64_t> drops_committed{0};  // set after each drop's commit
    // The highest drop whose delete has committed: recall answers are served only while no drop
    // is counted beyond it. A drop is counted when it is asked for, so one whose delete fails
    // leaves every recall answer unserved until a later drop's delete commits.
    std::atomic<std::int64_t> cleaned{0};
  };
  // Called before a job that may write a cache row is queued; the job calls `row_written`.
  void cache_row_queued() const { cache_rows_->queued.fetch_add(1); }
  static void row_written(CacheRowLedger& ledger) { ledger.written.fetch_add(1); }
  // True when every cache row queued so far was written before a delete of all recall answers that
  // has committed on the connection that is open now.
  bool no_recall_answers() const;

  const std::shared_ptr<const MneraEngineSettings> settings_;
  const std::string db_path_;
  const std::shared_ptr<DbWorker> worker_;
  const std::shared_ptr<CacheRowLedger> cache_rows_ = std::make_shared<CacheRowLedger>();
};

}  // namespace mnera
