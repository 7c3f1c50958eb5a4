// Records of the corpus audit: findings, the files handed to a run, the answer of a run, the
// length profile of the audited memories and the actions of an apply.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/models.h"

namespace mnera {

struct AuditFinding {
  std::string id;
  std::string category;  // an AUDIT_CATEGORIES value
  std::string severity;  // an AUDIT_SEVERITIES value
  double confidence = 0.0;
  std::vector<std::string> memory_ids;
  std::string finding;
  std::string suggested_fix;

  // {id, category, severity, confidence, memory_ids, finding, suggested_fix}
  nlohmann::ordered_json to_json() const;
  // Reads a stored finding; members that are missing or of the wrong type keep their defaults.
  static AuditFinding from_stored(const nlohmann::ordered_json& j);
};

// A skill or configuration file handed to an audit.
struct AuditFileEntry {
  std::string name;
  std::string path;
  std::string content;

  // Reads {name, path, content} (all required texts).
  static AuditFileEntry read(ObjectReader& reader);
};
using SkillEntry = AuditFileEntry;
using ConfigEntry = AuditFileEntry;

struct AuditResponse {
  std::string run_id;
  std::string scope;
  std::optional<std::string> project_id;
  std::vector<AuditFinding> findings;
  std::int64_t memories_analyzed = 0;
  std::int64_t suppressed_count = 0;
  std::string run_at;

  nlohmann::ordered_json to_json() const;
  nlohmann::ordered_json findings_json() const;
};

// Length statistics (code points of the stripped contents) of the audited memories.
struct CorpusAuditProfile {
  std::int64_t memory_count = 0;
  std::int64_t median_length = 0;
  std::int64_t p90_length = 0;
  std::int64_t long_entry_threshold = 700;
  std::int64_t mixed_bullet_threshold = 5;

  static CorpusAuditProfile from_memories(const std::vector<StoredMemoryRecord>& memories);
  static CorpusAuditProfile from_lengths(std::vector<std::int64_t> lengths);
};

// What applying one finding did.
struct AuditApplyAction {
  std::string finding_id;
  std::string action;  // "merged", "archived" or "skipped"
  std::vector<std::string> memory_ids;
  std::string detail;

  nlohmann::ordered_json to_json() const;
};

// The outcome of a merge: the memory holding the merged content and the ids archived.
struct MergeOutcome {
  std::string merged_id;
  std::vector<std::string> archived_ids;
};

}  // namespace mnera
