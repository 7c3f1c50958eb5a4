#include "store/store_records.h"

namespace mnera {
namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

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

nlohmann::ordered_json AuditHistoryEntry::to_json() const {
  return {{"id", id},
          {"scope", scope},
          {"project_id", opt(project_id)},
          {"memories_analyzed", memories_analyzed},
          {"run_at", run_at},
          {"finding_counts", finding_counts}};
}

nlohmann::ordered_json DayCount::to_json() const { return {{"date", date}, {"count", count}}; }

}  // namespace mnera
