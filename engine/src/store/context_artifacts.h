// Context artifacts: larger texts parked once per project under a digest, referenced as
// "mnera://artifact/<id>" and read back in bounded slices. The records both memory stores give,
// the quota error, and the slicing that both stores apply to a stored text.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mnera {

inline constexpr std::string_view ARTIFACT_SCHEMA_VERSION = "context-receipt.v1";
// The redaction rules that new artifacts were cleaned with.
inline constexpr std::string_view ARTIFACT_REDACTION_POLICY_VERSION = "2026-07-16";
inline constexpr std::string_view ARTIFACT_AVAILABLE = "available";
inline constexpr std::string_view ARTIFACT_EXPIRED = "expired";

// An artifact's metadata. The stores always answer "available"; the routes recompute
// `availability` from `expires_at`. Times are in wire form (ending in "Z").
struct ArtifactCreateResponse {
  std::string schema_version = std::string(ARTIFACT_SCHEMA_VERSION);
  std::string artifact_id;
  std::string artifact_uri;
  std::string project_id;
  std::string content_digest;
  std::string media_type;
  std::int64_t byte_count = 0;
  std::int64_t line_count = 0;
  std::int64_t token_count = 0;
  std::string created_at;
  std::string expires_at;
  std::string redaction_policy_version;
  std::int64_t redaction_count = 0;
  std::string availability = std::string(ARTIFACT_AVAILABLE);

  nlohmann::ordered_json to_json() const;
};

// Where one upload came from; every value is optional.
struct ArtifactSource {
  std::optional<std::string> receipt_id;
  std::optional<std::string> run_id;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> attempt_number;

  // A non-empty id or any attempt number (0 included).
  bool any() const;
};

// The values of create_or_get_artifact: the canonical (already redacted) text with its digest
// and counts, and its lifetime as ISO 8601 texts.
struct ArtifactUpload {
  std::string project_id;
  std::string media_type;
  std::string canonical_content;
  std::string content_digest;
  std::int64_t byte_count = 0;
  std::int64_t line_count = 0;
  std::int64_t token_count = 0;
  std::int64_t redaction_count = 0;
  std::string created_at;
  std::string expires_at;
  ArtifactSource source;
};

// The artifact stored for an upload, and whether the project held the same text already.
struct ArtifactCreateResult {
  ArtifactCreateResponse artifact;
  bool deduplicated = false;
};

// A full quota: "<scope> artifact quota exceeded", scope "project" or "global".
class ArtifactQuotaExceededError : public std::runtime_error {
 public:
  ArtifactQuotaExceededError(std::string scope, std::int64_t limit, std::int64_t current_count);
  const std::string& scope() const { return scope_; }
  std::int64_t limit() const { return limit_; }
  std::int64_t current_count() const { return current_count_; }
  // {"code": "artifact_<scope>_quota_exceeded", "scope", "limit", "current_count"}
  nlohmann::ordered_json as_detail() const;

 private:
  std::string scope_;
  std::int64_t limit_;
  std::int64_t current_count_;
};

// Caps of one expansion (the routes keep them within 1..200 lines, 1..8000 bytes, 1..2000 tokens).
struct SliceLimits {
  std::int64_t max_lines = 200;
  std::int64_t max_bytes = 8000;
  std::int64_t max_tokens = 2000;
};

// A bounded piece of an artifact's text.
struct ArtifactSlice {
  std::string content;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::int64_t returned_line_count = 0;
  std::int64_t byte_count = 0;
  std::int64_t token_count = 0;
  bool truncated = false;
};

// An expansion: the artifact's metadata and the slice.
struct ArtifactExpansion {
  ArtifactCreateResponse artifact;
  ArtifactSlice slice;

  // {"artifact", "content", "start_line", "end_line", "returned_line_count", "byte_count",
  // "token_count", "truncated"}
  nlohmann::ordered_json to_json() const;
};

// Lines `start_line`..`end_line` (from 1, both inclusive, clipped to the text). Lines are split
// at every "\n", so a text ending in "\n" has an empty last line.
ArtifactSlice slice_artifact_lines(std::string_view text, std::int64_t start_line, std::int64_t end_line,
                                   SliceLimits limits);
// The first `head_lines` and last `tail_lines` lines when the text has more than both together,
// else every line.
ArtifactSlice slice_artifact_head_tail(std::string_view text, std::int64_t head_lines, std::int64_t tail_lines,
                                       SliceLimits limits);
// Every line containing `query`, both lower-cased with full Unicode case mapping, in text order.
ArtifactSlice slice_artifact_search(std::string_view text, std::string_view query, SliceLimits limits);

// One artifact whose body a clean-up removed.
struct ExpiredArtifact {
  std::string artifact_id;
  std::string project_id;
  nlohmann::ordered_json to_json() const;
};

// What a clean-up found: every row, the bodies it removed now, the expired rows already empty.
struct ArtifactCleanupResult {
  std::int64_t scanned = 0;
  std::int64_t cleaned = 0;
  std::int64_t already_deleted = 0;
  std::vector<ExpiredArtifact> expired;
};

// One recorded source of an artifact; `recorded_at` in wire form.
struct ArtifactSourceModel {
  std::string artifact_id;
  std::string project_id;
  std::optional<std::string> source_receipt_id;
  std::optional<std::string> source_run_id;
  std::optional<std::string> source_task_id;
  std::optional<std::int64_t> source_attempt_number;
  std::string recorded_at;
  nlohmann::ordered_json to_json() const;
};

// Running totals of successful expansions; `updated_at` in wire form, nullopt before the first.
struct ExpansionStatsResponse {
  std::int64_t expansion_count = 0;
  std::int64_t total_latency_ms = 0;
  double average_latency_ms = 0.0;
  std::int64_t total_returned_tokens = 0;
  double average_returned_tokens = 0.0;
  std::optional<std::string> updated_at;
  nlohmann::ordered_json to_json() const;
};

}  // namespace mnera
