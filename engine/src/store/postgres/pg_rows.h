// What the server-mode store's topic files share: reading memory rows, the export conditions and
// the fixed texts of times and scopes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "store/postgres/pg_sql.h"
#include "store/postgres/postgres_store.h"
#include "store/store_sequences.h"

namespace mnera::pg {

inline constexpr int ITER_BATCH_SIZE = 500;
inline constexpr const char* METRICS_SCOPE = "global";
inline constexpr const char* RECALL_MODEL_PATTERN = "recall:%";
inline constexpr const char* NOW_UTC = "(now() AT TIME ZONE 'UTC')";
inline constexpr const char* ACTIVE_AGENT_CUTOFF = "((now() AT TIME ZONE 'UTC') - interval '15 minutes')";

// Every memory read selects these expressions in this order (see to_memory); `p` is a table
// alias with its dot, or empty.
std::string memory_columns(const std::string& p = {});
extern const std::string MEMORY_COLUMNS;
inline constexpr int MEMORY_COLUMN_COUNT = 16;

StoredMemoryRecord to_memory(const pqxx::row& row, int first = 0);
std::vector<StoredMemoryRecord> read_memories(pqxx::transaction_base& tx, const std::string& sql, const Params& params);
// The memory whose `column` equals `value`; `cast` is the value's type cast ("::uuid") or empty.
std::optional<StoredMemoryRecord> read_memory(pqxx::connection& c, const std::string& column, const std::string& value,
                                              const std::string& cast = {});
// The first column of the first row; 0 for none or null.
std::int64_t scalar(pqxx::connection& c, const std::string& sql, const Params& params = {});

// A project filter as the uuid column can compare it: values that are no uuid name no stored
// project or memory (the database would refuse them as uuid text), so they select nothing.
void add_project_filter(Conditions& c, const std::string& column, const std::vector<std::string>& filter);
// The export conditions on `project_column` and `time_column` (bounds converted here).
Conditions scope_conditions(const ExportScope& scope, const std::string& project_column,
                            const std::string& time_column);

double hit_rate(std::int64_t hits, std::int64_t misses);

// A sequence whose items `job` reads on a borrowed connection at the first step.
template <class T, class Job>
std::unique_ptr<StoreSequence<T>> loaded_sequence(PostgresMemoryStore& store, Job job) {
  return std::make_unique<LoadedSequence<T>>([&store, job = std::move(job)] { return store.with_connection(job); });
}

}  // namespace mnera::pg
