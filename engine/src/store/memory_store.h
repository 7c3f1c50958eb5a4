// The memory store: every durable record of the engine (memories, projects, agents, shares,
// statistics, semantic-cache rows, audit runs, context artifacts). Implemented by the embedded SQLite store and the
// server-mode store; both give the same results in the same order.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "core/models.h"
#include "store/context_artifacts.h"
#include "store/store_records.h"

namespace mnera {

// A sequence read lazily from a store: each next() gives the following item, nullopt at the end.
// It reads through the store that made it and must not outlive it.
template <class T>
class StoreSequence {
 public:
  virtual ~StoreSequence() = default;
  virtual Task<std::optional<T>> next() = 0;
};

// Every operation connects first, so the store opens lazily; `close` may be followed by further
// use, which reopens. Times passed in are ISO 8601 texts (any offset, or none for UTC; a bare date
// is midnight) and a text that does not parse fails with TimeParseError before anything is
// written; times given back end in "Z". Every write has committed when its operation returns.
// Unknown ids are never an error: look-ups give nullopt or skip the id, updates change nothing.
class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // Opens the connection and ensures the schema when not done yet.
  virtual Task<void> connect() = 0;
  // Drops the connection; a later operation opens a new one.
  virtual Task<void> close() = 0;
  // Whether texts holding U+0000 are kept whole. A store that cannot keep them refuses every
  // operation given such a text with NulTextError, so callers that can name the offending value
  // check first.
  virtual bool keeps_nul_text() const { return true; }

  // --- memories ---

  // The memory with this content hash, archived included.
  virtual Task<std::optional<StoredMemoryRecord>> find_by_hash(std::string content_hash) = 0;
  // The memories holding these content hashes, by hash, archived included; a hash without one is
  // absent. The default looks each hash up with find_by_hash.
  virtual Task<std::unordered_map<std::string, StoredMemoryRecord>> find_by_hashes(
      std::vector<std::string> content_hashes);
  // Inserts the record; an existing id or content hash fails with the uniqueness error.
  virtual Task<void> insert_memory(StoredMemoryRecord record) = 0;
  // Sets `supersedes` of the memory `memory_id`.
  virtual Task<void> set_memory_supersedes(std::string memory_id, std::string superseded_id) = 0;
  // Every memory of the scope's projects created within [since, until], archived included,
  // oldest first (ties by id). Paged by key, so writes during the walk neither repeat nor skip
  // the memories that were there when it began. Throws TimeParseError at once on a bad bound.
  virtual std::unique_ptr<StoreSequence<StoredMemoryRecord>> iter_memories(ExportScope scope) = 0;
  // The memory with this id, archived included.
  virtual Task<std::optional<StoredMemoryRecord>> find_memory_by_id(std::string memory_id) = 0;
  // The memories with these ids in the order of the list (an id listed twice comes twice; ids
  // without a memory are skipped), archived included.
  virtual Task<std::vector<StoredMemoryRecord>> get_memories_by_ids(std::vector<std::string> memory_ids) = 0;
  // Sets last_accessed_at and updated_at to `accessed_at` and adds 1 to access_count, once per
  // memory however often its id is listed.
  virtual Task<void> touch_memories(std::vector<std::string> memory_ids, std::string accessed_at) = 0;
  // Memories by importance, then newest first, meeting the filter (tags: all-of). With tags,
  // max(limit * 5, 50) rows are read before the tag step, so fewer than `limit` may come back.
  // The filter's own include_archived is not read; the argument decides.
  virtual Task<std::vector<StoredMemoryRecord>> list_recent_memories(
      int limit, std::optional<MemoryFilterModel> filter_model, bool include_archived) = 0;
  // As list_recent_memories, keeping memories whose content contains at least one term (ASCII
  // letters without regard to case; %, _ and \ match themselves). `terms` must not be empty.
  virtual Task<std::vector<StoredMemoryRecord>> search_memories_by_keyword(
      std::vector<std::string> terms, int limit, std::optional<MemoryFilterModel> filter_model,
      bool include_archived) = 0;
  // Archives the memory (again, when it already is); true when the memory exists.
  virtual Task<bool> archive_memory(std::string memory_id, std::string archived_at) = 0;
  // Restores an archived memory; false for an unknown or unarchived one.
  virtual Task<bool> restore_memory(std::string memory_id, std::string restored_at) = 0;
  // Deletes the memories, all or none; gives the ids that removed a row, in the order given,
  // each once. Vectors, shares and cache rows are left alone.
  virtual Task<std::vector<std::string>> delete_memories(std::vector<std::string> memory_ids) = 0;
  // Memories of the project, archived included.
  virtual Task<std::int64_t> count_project_memories(std::string project_id) = 0;
  // One page (1-based) of the non-archived memories, newest first, of `project_id` (when set) or
  // of the default project only (`global_only`), and the count of all of them.
  virtual Task<MemoryPage> list_memories(std::optional<std::string> project_id = std::nullopt,
                                         bool global_only = false, int page = 1, int page_size = 50) = 0;
  // Non-archived memories per UTC creation date, from the date `days` days before today on,
  // ascending; dates without memories are absent.
  virtual Task<std::vector<DayCount>> memories_by_day(int days = 30) = 0;

  // --- projects ---

  // Projects of the scope's filter, oldest first.
  virtual std::unique_ptr<StoreSequence<ProjectRecord>> iter_projects(ExportScope scope) = 0;
  // Inserts the project, or replaces name and path of the existing id (its created_at stays).
  virtual Task<void> upsert_project(ProjectRecord project) = 0;
  // No or empty name: DEFAULT_PROJECT_ID named "default", without a row. Otherwise the first
  // project of exactly that name, created when there is none (never twice).
  virtual Task<ProjectRef> resolve_project_id(std::optional<std::string> name) = 0;
  // The project with this id, else the first of this name; the default project has no row.
  virtual Task<std::optional<ProjectRecord>> get_project(std::string id_or_name) = 0;

  // --- statistics and semantic-cache rows ---

  virtual Task<MneraStatsModel> get_mnera_stats() = 0;
  virtual Task<CacheStatsResponse> get_cache_stats() = 0;
  // Counts one recall-cache lookup as a hit or a miss.
  virtual Task<void> record_cache_lookup(bool hit, std::string happened_at) = 0;
  // Drops every cached recall answer (model "recall:..."), whatever the project; gives the ids of
  // the dropped rows, whose question vectors the caller removes (see drop_recall_answers).
  virtual Task<std::vector<std::string>> invalidate_recall_cache(std::optional<std::string> project_id) = 0;
  // Inserts the entry; an entry of the same query hash keeps its id, hit_count and created_at and
  // takes the rest. Gives the id of the row that holds the query hash.
  virtual Task<std::string> upsert_cache_entry(SemanticCacheEntry entry) = 0;
  // The entry with this id, expired or not.
  virtual Task<std::optional<SemanticCacheEntry>> fetch_cache_entry(std::string entry_id) = 0;
  virtual Task<void> increment_cache_hit_count(std::string entry_id) = 0;
  // All writes of one recall. The embedded store makes them one transaction and drops the expired
  // recall answers; the default runs the operations above one after another and drops nothing.
  virtual Task<RecallActivityResult> record_recall_activity(RecallActivity activity);

  // --- shares and agents ---

  // One pending share per target, in the order given.
  virtual Task<void> create_memory_shares(std::string memory_id, std::string source_agent,
                                          std::vector<std::string> target_agent_ids) = 0;
  // Unacknowledged shares to this agent whose memory still exists, oldest first.
  virtual Task<std::vector<PendingShare>> fetch_pending_shares(std::string agent_id) = 0;
  virtual Task<void> acknowledge_shares(std::vector<std::string> share_ids) = 0;
  // Records a heartbeat: the agent's row (keyed by uuid5 of its name) is seen now.
  virtual Task<void> upsert_agent(AgentHeartbeatRequest request) = 0;
  // Agents seen within the last 15 minutes, newest first.
  virtual Task<std::vector<AgentRegistrationModel>> list_active_agents() = 0;

  // --- audit runs ---

  // Saves a run; an existing run id fails with the uniqueness error.
  virtual Task<void> save_audit_run(AuditRunRecord run) = 0;
  virtual Task<std::optional<AuditRunRecord>> get_audit_run(std::string run_id) = 0;
  // Newest runs first, at most `limit`, of one scope and project when given (empty: any).
  virtual Task<std::vector<AuditHistoryEntry>> get_audit_history(std::optional<std::string> scope = std::nullopt,
                                                                 std::optional<std::string> project_id = std::nullopt,
                                                                 int limit = 20) = 0;
  // Runs of the scope's projects within [since, until], oldest first.
  virtual std::unique_ptr<StoreSequence<AuditRunRecord>> iter_audit_runs(ExportScope scope) = 0;

  // --- context artifacts ---

  // The project's artifact with the upload's digest, unchanged, with deduplicated true; else a
  // new artifact. The quota checks (ArtifactQuotaExceededError, nothing written) and the insert
  // are one transaction, so concurrent uploads cannot both take the last place. An upload naming
  // a source leaves one source row, for a found artifact too.
  virtual Task<ArtifactCreateResult> create_or_get_artifact(ArtifactUpload upload) = 0;
  // The artifact only when it belongs to the project.
  virtual Task<std::optional<ArtifactCreateResponse>> get_artifact_by_id(std::string project_id,
                                                                         std::string artifact_id) = 0;
  virtual Task<std::optional<ArtifactCreateResponse>> get_artifact_by_id_any_project(std::string artifact_id) = 0;
  // A slice of the project's artifact (see slice_artifact_*), nullopt when the project has none
  // of that id. An emptied body slices as an empty text.
  virtual Task<std::optional<ArtifactExpansion>> expand_artifact_lines(std::string project_id, std::string artifact_id,
                                                                       std::int64_t start_line, std::int64_t end_line,
                                                                       SliceLimits limits) = 0;
  virtual Task<std::optional<ArtifactExpansion>> expand_artifact_head_tail(std::string project_id,
                                                                           std::string artifact_id,
                                                                           std::int64_t head_lines,
                                                                           std::int64_t tail_lines,
                                                                           SliceLimits limits) = 0;
  virtual Task<std::optional<ArtifactExpansion>> expand_artifact_search(std::string project_id, std::string artifact_id,
                                                                        std::string query, SliceLimits limits) = 0;
  // Empties the bodies of artifacts expired at `now` (rows and metadata stay).
  virtual Task<ArtifactCleanupResult> cleanup_expired_artifact_bodies(std::string now) = 0;
  // The artifact's source rows, oldest first.
  virtual Task<std::vector<ArtifactSourceModel>> list_artifact_sources(std::string artifact_id) = 0;
  // Adds one expansion to the running totals.
  virtual Task<void> record_expansion_metrics(std::int64_t latency_ms, std::int64_t returned_tokens) = 0;
  virtual Task<ExpansionStatsResponse> get_expansion_stats() = 0;
};

}  // namespace mnera
