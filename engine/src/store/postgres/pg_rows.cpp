#include "store/postgres/pg_rows.h"

#include "common/ids.h"

namespace mnera::pg {

void add_project_filter(Conditions& c, const std::string& column, const std::vector<std::string>& filter) {
  std::vector<std::string> ids;
  for (const auto& value : filter) {
    if (is_uuid(value)) ids.push_back(value);
  }
  if (ids.empty()) {
    c.add("FALSE");
    return;
  }
  c.add(column + " = ANY(" + c.params.add_array(ids) + "::uuid[])");
}

// Every memory read selects these expressions in this order (see to_memory); `p` is a table
// alias with its dot, or empty.
std::string memory_columns(const std::string& p) {
  return p + "id::text, " + p + "content, " + p + "content_hash, " + p + "memory_type::text, " + p + "importance, " +
         p + "source_agent, " + p + "source_session, " + p + "project_id::text, " + p + "embedding_id, " + p +
         "supersedes::text, array_to_json(" + p + "tags)::text, " + time_text(p + "created_at") + ", " +
         time_text(p + "updated_at") + ", " + time_text(p + "last_accessed_at") + ", " + p + "access_count, " + p +
         "is_archived";
}
const std::string MEMORY_COLUMNS = memory_columns();

StoredMemoryRecord to_memory(const pqxx::row& row, int first) {
  StoredMemoryRecord r;
  r.id = row[first + 0].c_str();
  r.content = row[first + 1].as<std::string>();
  r.content_hash = row[first + 2].c_str();
  r.memory_type = row[first + 3].c_str();
  r.importance = row[first + 4].as<double>();
  r.source_agent = row[first + 5].as<std::string>();
  r.source_session = opt_text(row[first + 6]);
  r.project_id = row[first + 7].c_str();
  r.embedding_id = opt_text(row[first + 8]);
  r.supersedes = opt_text(row[first + 9]);
  if (!row[first + 10].is_null())
    r.tags = nlohmann::json::parse(row[first + 10].c_str()).get<std::vector<std::string>>();
  r.created_at = wire_time(row[first + 11]);
  r.updated_at = wire_time(row[first + 12]);
  r.last_accessed_at = opt_wire_time(row[first + 13]);
  r.access_count = row[first + 14].as<std::int64_t>();
  r.is_archived = row[first + 15].as<bool>();
  return r;
}

std::vector<StoredMemoryRecord> read_memories(pqxx::transaction_base& tx, const std::string& sql,
                                              const Params& params) {
  std::vector<StoredMemoryRecord> out;
  for (const auto& row : exec(tx, sql, params)) out.push_back(to_memory(row));
  return out;
}

// The memory whose `column` equals `value`; `cast` is the value's type cast ("::uuid") or empty.
std::optional<StoredMemoryRecord> read_memory(pqxx::connection& c, const std::string& column, const std::string& value,
                                              const std::string& cast) {
  pqxx::nontransaction tx(c);
  Params p;
  auto rows =
      read_memories(tx, "SELECT " + MEMORY_COLUMNS + " FROM memories WHERE " + column + " = " + p.add(value) + cast, p);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t scalar(pqxx::connection& c, const std::string& sql, const Params& params) {
  pqxx::nontransaction tx(c);
  auto rows = exec(tx, sql, params);
  if (rows.empty() || rows[0][0].is_null()) return 0;
  return rows[0][0].as<std::int64_t>();
}

// The export conditions on `project_column` and `time_column` (bounds converted here).
Conditions scope_conditions(const ExportScope& scope, const std::string& project_column,
                            const std::string& time_column) {
  Conditions c;
  if (scope.project_filter && !scope.project_filter->empty()) {
    add_project_filter(c, project_column, *scope.project_filter);
  }
  if (scope.since) c.add(time_column + " >= " + c.params.add(utc_time(*scope.since)) + "::timestamp");
  if (scope.until) c.add(time_column + " <= " + c.params.add(utc_time(*scope.until)) + "::timestamp");
  return c;
}

double hit_rate(std::int64_t hits, std::int64_t misses) {
  if (hits + misses <= 0) return 0.0;
  return static_cast<double>(hits) / static_cast<double>(hits + misses);
}

}  // namespace mnera::pg
