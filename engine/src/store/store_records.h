// Records that the memory stores take and give besides the memory records of models.h: projects,
// agents, shares, statistics, semantic-cache rows, audit runs, pages and the export scope.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models.h"

namespace mnera {

// What an archive export holds. The stores read `project_filter` (nullopt or empty: every
// project), `since` and `until` (ISO 8601 texts, both inclusive).
struct ExportScope {
  bool projects = true;
  bool memories = true;
  bool audit_runs = true;
  std::optional<std::vector<std::string>> project_filter = std::nullopt;
  std::optional<std::string> since = std::nullopt;
  std::optional<std::string> until = std::nullopt;
};

// A resolved project name: {id, name}; no name resolves to DEFAULT_PROJECT_ID named "default".
struct ProjectRef {
  std::string id;
  std::string name;
  nlohmann::ordered_json to_json() const;
};

// A projects row: {id, name, path, created_at}. As an argument of upsert_project, `created_at`
// is ignored; as an answer it is in wire form (nullopt when the row has none).
struct ProjectRecord {
  std::string id;
  std::string name;
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> created_at = std::nullopt;
  nlohmann::ordered_json to_json() const;
};

// An agent's heartbeat: `id` is the name the agent reports (the store keys the row by its uuid5).
struct AgentHeartbeatRequest {
  std::string id;
  std::string agent_type;
  std::string display_name;
};

// An agent as the active-agent lists show it.
struct AgentRegistrationModel {
  std::string id;
  std::string agent_type;
  std::string display_name;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::string registered_at;
  std::optional<std::string> last_seen_at;
  std::string status;
  nlohmann::ordered_json to_json() const;
};

// A pending share addressed to an agent, with the memory it shares.
struct PendingShare {
  std::string share_id;
  StoredMemoryRecord memory;
};

// Corpus and cache figures of the status report.
struct MneraStatsModel {
  std::int64_t memory_count = 0;
  std::int64_t archived_memory_count = 0;
  std::int64_t cache_entry_count = 0;
  double cache_hit_rate = 0.0;
  std::int64_t project_count = 0;
  std::int64_t agent_count = 0;
  std::int64_t qdrant_vector_count = 0;
  nlohmann::ordered_json to_json() const;
};

// Semantic-cache figures: live entries, lookup counters, oldest and newest live entry.
struct CacheStatsResponse {
  std::int64_t total_entries = 0;
  std::int64_t hit_count = 0;
  std::int64_t miss_count = 0;
  double hit_rate = 0.0;
  std::optional<std::string> oldest_entry_at;
  std::optional<std::string> newest_entry_at;
  nlohmann::ordered_json to_json() const;
};

// One semantic-cache row (a cached recall answer). Times are ISO 8601 texts going in and wire
// form coming out.
struct SemanticCacheEntry {
  std::string id;
  std::string query_hash;
  std::string query_text;
  std::string response_text;
  std::optional<std::string> embedding_id;
  std::string model;
  std::int64_t context_depth = 1;
  std::int64_t hit_count = 0;
  std::string created_at;
  std::string expires_at;
  nlohmann::ordered_json to_json() const;
};

// The writes that one recall leaves behind, made together after its answer: the accesses of the
// memories it returned, the count of its cache lookup (and the hit on the entry it used), and the
// answer it caches. Empty parts write nothing.
struct RecallActivity {
  std::vector<std::string> touched_ids;
  std::string touched_at;                   // ISO 8601
  std::optional<bool> cache_hit;            // set when the cache was asked
  std::optional<std::string> hit_entry_id;  // the entry of a hit
  std::string looked_up_at;                 // ISO 8601
  std::optional<SemanticCacheEntry> new_entry;
  // The recall-answer generation read before the recall's search: the new entry is written only
  // while it is still current (no drop of the recall answers since), else left out.
  std::optional<std::int64_t> generation;
  // ISO 8601: recall answers expired at this time are deleted with the other writes (where the
  // store does so), so that a corpus that is only read keeps no more rows than live answers.
  std::optional<std::string> drop_expired_at;
};

// What record_recall_activity wrote: the id of the row that holds the new entry's question (none
// without a new entry, or when the generation had moved on) and the ids of the expired answers it
// deleted.
struct RecallActivityResult {
  std::optional<std::string> entry_id;
  std::vector<std::string> dropped_ids;
};

// One saved audit run; `findings` is a JSON array of finding objects as the audit produced them.
// `run_at` is an ISO 8601 text going in and wire form coming out.
struct AuditRunRecord {
  std::string id;
  std::string scope;
  std::optional<std::string> project_id;
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  std::int64_t memories_analyzed = 0;
  std::int64_t suppressed_count = 0;
  std::string run_at;
  nlohmann::ordered_json to_json() const;
};

// One line of the audit history: the run without its findings, with `finding_counts` holding
// exactly the keys "conflict", "redundancy", "staleness", "gap", "improvement" in that order.
struct AuditHistoryEntry {
  std::string id;
  std::string scope;
  std::optional<std::string> project_id;
  std::int64_t memories_analyzed = 0;
  std::string run_at;
  nlohmann::ordered_json finding_counts = nlohmann::ordered_json::object();
  nlohmann::ordered_json to_json() const;
};

// The records for `ids`, in that order: one per id that has a record (an id asked twice gets it
// twice), ids without one skipped.
std::vector<StoredMemoryRecord> in_id_order(std::vector<StoredMemoryRecord> records,
                                            const std::vector<std::string>& ids);

// The `finding_counts` of a run's findings: each counted category's number of findings, zero
// when it has none; findings of other categories and malformed entries are not counted.
nlohmann::ordered_json finding_counts(const nlohmann::ordered_json& findings);

// One page of the memory list and the count of every memory the list's conditions admit.
struct MemoryPage {
  std::vector<StoredMemoryRecord> records;
  std::int64_t total = 0;
};

// One page of the memory list as its memories' ids, in order, each with the bytes its record's
// texts take, and the count of every memory the list's conditions admit: for a reader that takes
// the page's records a few at a time.
struct MemoryPageIndex {
  struct Entry {
    std::string id;
    std::uint64_t bytes = 0;
  };
  std::vector<Entry> memories;
  std::int64_t total = 0;

  // The bytes of a record's texts as an index counts them: its content, tags, agent and session
  // (a row's tags as stored, with their quotes and commas).
  static std::uint64_t text_bytes(const StoredMemoryRecord& record);
};

// Number of memories created on one UTC date ("YYYY-MM-DD").
struct DayCount {
  std::string date;
  std::int64_t count = 0;
  nlohmann::ordered_json to_json() const;
};

}  // namespace mnera
