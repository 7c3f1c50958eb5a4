// What the embedded store's topic files share: the stored forms of times, the conditions of a
// WHERE clause with their values, and reading memory rows.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/db.h"
#include "store/memory_store.h"
#include "store/sql_text.h"
#include "store/store_sequences.h"

namespace mnera::sqlite {

inline constexpr int ITER_BATCH_SIZE = 500;
inline constexpr auto ACTIVE_AGENT_WINDOW = std::chrono::minutes(15);
inline constexpr const char* METRICS_SCOPE = "global";
inline constexpr const char* RECALL_MODEL_PATTERN = "recall:%";
inline constexpr const char* CACHE_COLUMNS =
    "id, query_hash, query_text, response_text, embedding_id, model, context_depth, hit_count, created_at, "
    "expires_at";

// The memory columns joined with ", ", each after `prefix` (a table alias with its dot).
std::string memory_columns(std::string_view prefix = {});
// Every memory column, in the order to_memory reads them.
extern const std::string MEMORY_COLUMNS;
// MEMORY_COLUMNS with an empty text in place of the content, for reads that never show it.
extern const std::string MEMORY_OUTLINE_COLUMNS;

// A caller's ISO 8601 time in the stored form; TimeParseError when it does not parse.
std::string stored_time(std::string_view text);
std::optional<std::string> stored_time_opt(const std::optional<std::string>& text);
std::string now_stored();
std::string active_agent_cutoff();
// A stored time in wire form; a null column stays null.
std::optional<std::string> wire_time(const std::optional<std::string>& stored);
std::optional<std::string> non_empty(std::optional<std::string> text);

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A conjunction of fixed SQL conditions and the values of their placeholders, in order.
struct Conditions {
  std::vector<std::string> clauses;
  std::vector<SqlValue> values;

  void add(std::string clause, std::vector<SqlValue> clause_values = {}) {
    clauses.push_back(std::move(clause));
    for (auto& v : clause_values) values.push_back(std::move(v));
  }
  // `column` is one of `items`; nothing when the list is empty. The list has sql_list_slots places.
  void add_in(const std::string& column, const std::vector<std::string>& items) {
    if (items.empty()) return;
    const std::size_t slots = sql_list_slots(items.size());
    add(column + " IN (" + sql_placeholders(slots) + ")");
    for (const auto& item : items) values.emplace_back(item);
    values.resize(values.size() + (slots - items.size()), nullptr);
  }
  std::string where() const {
    std::string out;
    for (std::size_t i = 0; i < clauses.size(); ++i) out += (i ? " AND " : " WHERE ") + clauses[i];
    return out;
  }
  // Binds the values from parameter `first` on; returns the next free parameter index.
  int bind(Stmt& st, int first = 1) const {
    int index = first - 1;
    for (const auto& v : values) std::visit([&](const auto& x) { st.bind(++index, x); }, v);
    return index + 1;
  }
};

// The first column of the first row of `sql` under `conditions`; 0 for none or null.
std::int64_t scalar(Db& db, const std::string& sql, const Conditions& conditions);

// The memory of the current row (columns of MEMORY_COLUMNS from `first` on), times in wire form.
StoredMemoryRecord to_memory(const Stmt& st, int first = 0);
std::vector<StoredMemoryRecord> read_memories(Db& db, const std::string& sql, const Conditions& conditions,
                                              std::optional<std::int64_t> limit = std::nullopt);
std::optional<StoredMemoryRecord> read_memory(Db& db, const char* column, const std::string& value);

// The export conditions on `project_column` and `time_column` (bounds parsed here).
Conditions scope_conditions(const ExportScope& scope, const std::string& project_column,
                            const std::string& time_column);

// A sequence whose items `job` reads on the store's worker at the first step.
template <class T, class Job>
std::unique_ptr<StoreSequence<T>> loaded_sequence(DbWorker& worker, Job job) {
  return std::make_unique<LoadedSequence<T>>([&worker, job = std::move(job)] { return worker.run(job); });
}

// Accesses of these memories at `at` (stored form): each row once however often it is listed.
void touch_rows(Db& db, const std::vector<std::string>& memory_ids, const std::string& at);
// One cache lookup in the "global" metrics row at `at` (stored form).
void count_lookup(Db& db, bool hit, const std::string& at);
void count_entry_hit(Db& db, const std::string& entry_id);
// Upserts the entry's row by query hash (times in stored form); the id of the row that holds it.
std::string upsert_cache_row(Db& db, const SemanticCacheEntry& entry, const std::string& created_at,
                             const std::string& expires_at);

}  // namespace mnera::sqlite
