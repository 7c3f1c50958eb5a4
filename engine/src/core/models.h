// The engine's shared vocabulary: closed value sets, the stored memory record and its scored
// form, the filter of recall/search/listing, the event record, ingest and extraction results and
// the memory draft of the instruction-file importers, with their JSON forms.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mnera {

class ObjectReader;

// ---- Closed value sets (each value a text that must be one of the listed words) ----

inline constexpr std::array<std::string_view, 7> MEMORY_TYPES{"decision",   "error",   "pattern", "entity",
                                                              "preference", "context", "fact"};
inline constexpr std::array<std::string_view, 7> EVENT_TYPES{
    "ingest", "extract", "cache_check", "memory_write", "memory_conflict", "recall_request", "metric"};
inline constexpr std::array<std::string_view, 4> ARTIFACT_AVAILABILITIES{"available", "expired", "missing",
                                                                         "forbidden"};
inline constexpr std::array<std::string_view, 3> ARTIFACT_EXPAND_SELECTORS{"line_range", "head_tail", "search"};
inline constexpr std::array<std::string_view, 3> AUDIT_SCOPES{"project", "global", "cross"};
inline constexpr std::array<std::string_view, 10> AUDIT_CATEGORIES{
    "conflict",        "redundancy",           "staleness", "gap", "improvement", "skill_conflict", "size",
    "config_conflict", "escalation_candidate", "tag_bloat"};
inline constexpr std::array<std::string_view, 3> AUDIT_SEVERITIES{"high", "medium", "low"};
inline constexpr std::array<std::string_view, 4> EXECUTION_ROUTING_DECISIONS{
    "distributed_safe", "local_only_untracked_target", "policy_blocked", "invalid_task"};
inline constexpr std::array<std::string_view, 3> EXECUTION_VERIFICATION_MODES{"exact_text", "anchor_neighborhood",
                                                                              "file_tail_exact"};
inline constexpr std::array<std::string_view, 3> EXECUTION_MATERIALIZATION_STATUSES{"not_needed", "applied", "failed"};

// True when `value` is one of `values`.
bool in_value_set(std::span<const std::string_view> values, std::string_view value);
bool is_memory_type(std::string_view value);
bool is_event_type(std::string_view value);
bool is_artifact_availability(std::string_view value);
bool is_artifact_expand_selector(std::string_view value);
bool is_audit_scope(std::string_view value);
bool is_audit_category(std::string_view value);
bool is_audit_severity(std::string_view value);
bool is_execution_routing_decision(std::string_view value);
bool is_execution_verification_mode(std::string_view value);
bool is_execution_materialization_status(std::string_view value);

// ---- Constants and identifiers ----

// The default ("global") project; the embedded store keeps no projects row for it.
inline constexpr std::string_view DEFAULT_PROJECT_ID = "00000000-0000-4000-a000-000000000001";
// Schema version written into portable archives.
inline constexpr std::string_view BACKUP_SCHEMA_VERSION = "1.0.0";
// Least PBKDF2 iteration count accepted for encrypted archives.
inline constexpr int PBKDF2_MIN_ITERATIONS = 600000;

// SHA-256 of the UTF-8 bytes of `text`, 64 lower-case hex digits.
std::string content_hash(std::string_view text);

// Replaces an importance below 0 by 0.0 and above 1 by 1.0; values in between are kept.
double clamp_importance(double importance);

// A UUID value (16 bytes, network order), as produced by drivers that hand out UUIDs as values.
struct UuidValue {
  std::array<std::uint8_t, 16> bytes{};
};
// A date-time value as a driver hands it out: the wall-clock time it carries, and its UTC offset
// when it has one (none for a naive value).
struct DateTimeValue {
  std::chrono::sys_time<std::chrono::microseconds> wall;
  std::optional<std::chrono::minutes> utc_offset;
};
// The canonical text of a UUID value (lower-case, hyphenated 8-4-4-4-12).
std::string coerce_uuid_to_string(const UuidValue& value);
// The ISO 8601 text of a date-time value exactly as it carries it: no zone conversion, no offset
// for a naive value, the fraction only when the microseconds are not zero
// ("2026-03-01T10:00:00", "2026-03-01T10:00:00.120000+02:00").
std::string coerce_datetime_to_iso(const DateTimeValue& value);

// ---- Records ----
// Each record: `read(ObjectReader&)` reads it as a member of a larger object (errors collected by
// the reader), `from_json` reads a whole object and throws ValidationError listing every failing
// member, `to_json` writes one member per field in table order.

// One stored memory. Importance is kept as written (not clamped).
struct StoredMemoryRecord {
  std::string id;
  std::string content;
  std::string content_hash;
  std::string memory_type;
  double importance = 0.0;
  std::string source_agent;
  std::optional<std::string> source_session;
  std::string project_id;
  std::optional<std::string> embedding_id;
  std::optional<std::string> supersedes;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_accessed_at;
  std::int64_t access_count = 0;
  bool is_archived = false;

  static StoredMemoryRecord read(ObjectReader& reader);
  static StoredMemoryRecord from_json(const nlohmann::json& j);
  static StoredMemoryRecord from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
};

// A stored memory with the similarity of its hit (0 from non-vector paths) and its composite
// recall score: the unit of recall and search results.
struct ScoredMemoryRecord : StoredMemoryRecord {
  double similarity = 0.0;
  double score = 0.0;

  static ScoredMemoryRecord read(ObjectReader& reader);
  static ScoredMemoryRecord from_json(const nlohmann::json& j);
  static ScoredMemoryRecord from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
};

// A range of creation times, both ends inclusive ISO 8601 texts; JSON keys "from" and "to".
struct DateRangeModel {
  std::string from_date;
  std::string to_date;

  static DateRangeModel read(ObjectReader& reader);
  static DateRangeModel from_json(const nlohmann::json& j);
  static DateRangeModel from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
};

// The filter of recall, search, recent lists, pruning and reasoning. An empty source_agent or
// project_id and an empty tag list count as no condition; a min_importance of 0 is a condition.
struct MemoryFilterModel {
  std::optional<std::string> memory_type;
  std::optional<std::string> source_agent;
  std::optional<std::string> project_id;
  std::optional<DateRangeModel> date_range;
  std::optional<double> min_importance;
  std::vector<std::string> tags;
  bool include_archived = false;

  bool has_source_agent() const { return source_agent && !source_agent->empty(); }
  bool has_project_id() const { return project_id && !project_id->empty(); }
  bool has_tags() const { return !tags.empty(); }

  static MemoryFilterModel read(ObjectReader& reader);
  static MemoryFilterModel from_json(const nlohmann::json& j);
  static MemoryFilterModel from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
};

// One event of the write path and the event bus.
struct MneraEventModel {
  std::string id;
  std::string source;
  std::string event_type;
  std::string content;
  std::string content_hash;
  std::int64_t token_count = 0;
  std::string timestamp;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();

  static MneraEventModel read(ObjectReader& reader);
  static MneraEventModel from_json(const nlohmann::json& j);
  static MneraEventModel from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
};

// The outcome of one memory write.
struct IngestResult {
  std::string memory_id;
  bool duplicate = false;
  bool secrets_stripped = false;
  // In process only, never on the wire: the memory as stored (the new one, or the duplicate found),
  // so that a caller need not read it back.
  std::optional<StoredMemoryRecord> stored;

  static IngestResult read(ObjectReader& reader);
  static IngestResult from_json(const nlohmann::json& j);
  static IngestResult from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
};

// One memory proposed by the extraction model; importance defaults to 0.5 and is clamped.
struct ExtractedMemoryCandidate {
  std::string content;
  std::string memory_type;
  double importance = 0.5;
  std::vector<std::string> tags;

  static ExtractedMemoryCandidate read(ObjectReader& reader);
  static ExtractedMemoryCandidate from_json(const nlohmann::json& j);
  static ExtractedMemoryCandidate from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
};

// The JSON answer expected from the extraction model.
struct ExtractionResponse {
  std::vector<ExtractedMemoryCandidate> memories;

  static ExtractionResponse read(ObjectReader& reader);
  static ExtractionResponse from_json(const nlohmann::json& j);
  static ExtractionResponse from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
};

// One memory produced by an instruction-file importer before it is stored. Importance defaults
// to 0.6 and is clamped; an empty content_hash is filled with the hash of content.
struct MemoryDraft {
  std::string content;
  std::string memory_type;
  std::string source_agent;
  double importance = 0.6;
  std::vector<std::string> tags;
  std::optional<std::string> project_id;
  std::string content_hash;

  // Builds a validated draft from values (throws ValidationError for a bad memory type).
  static MemoryDraft make(std::string content, std::string memory_type, std::string source_agent,
                          double importance = 0.6, std::vector<std::string> tags = {},
                          std::optional<std::string> project_id = std::nullopt, std::string content_hash = {});
  // A copy for another project; the hash is kept.
  MemoryDraft with_project_id(std::optional<std::string> project) const;

  static MemoryDraft read(ObjectReader& reader);
  static MemoryDraft from_json(const nlohmann::json& j);
  static MemoryDraft from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;
};

// Sets an empty draft hash to the content hash of its content; a given hash is kept as it is.
void fill_content_hash(MemoryDraft& draft);

}  // namespace mnera
