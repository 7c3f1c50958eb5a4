/*
 * Turns the store's record structs into ordered JSON objects whose keys follow the order the
 * fields are written here, with absent optional texts written as JSON null. It also provides three
 * helpers for the stores' answers: one reorders fetched memory records to match a requested id
 * list, one tallies an audit run's findings per category for its history line, and one measures a
 * memory record's text bytes for the paged memory index.
 */
#include "store/store_records.h"

#include <array>
#include <unordered_map>

namespace mnera {
namespace {

// An empty optional becomes JSON null rather than a missing key, so every to_json output carries
// the same keys whether or not a value is set.
nlohmann::ordered_json opt(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// These are the categories in the order finding_counts emits them; an ordered_json object keeps
// insertion order, so the history line lists these five keys in this order.
constexpr std::array<const char*, 5> COUNTED_FINDING_CATEGORIES{"conflict", "redundancy", "staleness", "gap",
                                                                "improvement"};

}  // namespace

std::vector<StoredMemoryRecord> in_id_order(std::vector<StoredMemoryRecord> records,
                                            const std::vector<std::string>& ids) {
  // Maps each id to the position of its record; emplace keeps the first position when two records
  // share an id, so a later duplicate record is never returned.
  std::unordered_map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < records.size(); ++i) by_id.emplace(records[i].id, i);
  std::vector<StoredMemoryRecord> ordered;
  for (const auto& id : ids) {
    auto it = by_id.find(id);
    // Ids with no record are skipped, and an id asked twice finds the same position and is copied
    // twice: ids {a,b,a} over records {b,a} give {a,b,a}.
    if (it != by_id.end()) ordered.push_back(records[it->second]);
  }
  return ordered;
}

nlohmann::ordered_json finding_counts(const nlohmann::ordered_json& findings) {
  auto counts = nlohmann::ordered_json::object();
  // Every counted category is seeded with zero before the input is examined, so a non-array or
  // empty findings value still yields all five keys at 0.
  for (const char* category : COUNTED_FINDING_CATEGORIES) counts[category] = 0;
  if (!findings.is_array()) return counts;
  for (const auto& finding : findings) {
    // Non-object entries, and entries whose category is missing or not a string, are skipped
    // without error.
    if (!finding.is_object()) continue;
    auto it = finding.find("category");
    if (it == finding.end() || !it->is_string()) continue;
    auto key = it->get<std::string>();
    // Only seeded keys are incremented, so an unlisted category is ignored rather than added:
    // findings with categories gap, gap and other give gap 2 and every other key 0.
    if (counts.contains(key)) counts[key] = counts[key].get<std::int64_t>() + 1;
  }
  return counts;
}

nlohmann::ordered_json ProjectRef::to_json() const { return {{"id", id}, {"name", name}}; }

nlohmann::ordered_json ProjectRecord::to_json() const {
  return {{"id", id}, {"name", name}, {"path", opt(path)}, {"created_at", opt(created_at)}};
}

nlohmann::ordered_json AgentRegistrationModel::to_json() const {
  return {{"id", id},
          {"agent_type", agent_type},
          {"display_name", display_name},
          {"project_id", opt(project_id)},
          {"session_id", opt(session_id)},
          {"registered_at", registered_at},
          {"last_seen_at", opt(last_seen_at)},
          {"status", status}};
}

nlohmann::ordered_json MneraStatsModel::to_json() const {
  return {{"memory_count", memory_count},
          {"archived_memory_count", archived_memory_count},
          {"cache_entry_count", cache_entry_count},
          {"cache_hit_rate", cache_hit_rate},
          {"project_count", project_count},
          {"agent_count", agent_count},
          {"qdrant_vector_count", qdrant_vector_count}};
}

nlohmann::ordered_json CacheStatsResponse::to_json() const {
  return {{"total_entries", total_entries},
          {"hit_count", hit_count},
          {"miss_count", miss_count},
          {"hit_rate", hit_rate},
          {"oldest_entry_at", opt(oldest_entry_at)},
          {"newest_entry_at", opt(newest_entry_at)}};
}

nlohmann::ordered_json SemanticCacheEntry::to_json() const {
  return {{"id", id},
          {"query_hash", query_hash},
          {"query_text", query_text},
          {"response_text", response_text},
          {"embedding_id", opt(embedding_id)},
          {"model", model},
          {"context_depth", context_depth},
          {"hit_count", hit_count},
          {"created_at", created_at},
          {"expires_at", expires_at}};
}

nlohmann::ordered_json AuditRunRecord::to_json() const {
  return {{"id", id},
          {"scope", scope},
          {"project_id", opt(project_id)},
          {"findings", findings},
          {"memories_analyzed", memories_analyzed},
          {"suppressed_count", suppressed_count},
          {"run_at", run_at}};
}

// The history line leaves out the findings array and carries only the per-category counts computed
// by finding_counts.
nlohmann::ordered_json AuditHistoryEntry::to_json() const {
  return {{"id", id},
          {"scope", scope},
          {"project_id", opt(project_id)},
          {"memories_analyzed", memories_analyzed},
          {"run_at", run_at},
          {"finding_counts", finding_counts}};
}

nlohmann::ordered_json DayCount::to_json() const { return {{"date", date}, {"count", count}}; }

// Sums byte lengths, not characters, and counts an absent session as zero. For content "hi", agent
// "x", no session and tags {"ab","c"}, it gives 2+1+0+(2+3)+(1+3) = 12.
std::uint64_t MemoryPageIndex::text_bytes(const StoredMemoryRecord& record) {
  std::uint64_t bytes = record.content.size() + record.source_agent.size() + record.source_session.value_or("").size();
  for (const auto& tag : record.tags) bytes += tag.size() + 3;  // quoted, with its comma
  return bytes;
}

}  // namespace mnera
