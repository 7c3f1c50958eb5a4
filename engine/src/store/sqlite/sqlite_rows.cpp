#include "store/sqlite/sqlite_rows.h"

#include <array>

#include "common/time_iso.h"

namespace mnera::sqlite {
namespace {

constexpr std::array<const char*, 16> MEMORY_COLUMN_NAMES{
    "id",           "content",      "content_hash", "memory_type", "importance", "source_agent", "source_session",
    "project_id",   "embedding_id", "supersedes",   "tags",        "created_at", "updated_at",   "last_accessed_at",
    "access_count", "is_archived"};

std::vector<std::string> parse_tags(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  return nlohmann::json::parse(*text).get<std::vector<std::string>>();
}

}  // namespace

// The memory columns joined with ", ", each after `prefix` (a table alias with its dot).
std::string memory_columns(std::string_view prefix) {
  std::string out;
  for (const char* name : MEMORY_COLUMN_NAMES) {
    if (!out.empty()) out += ", ";
    out.append(prefix).append(name);
  }
  return out;
}
const std::string MEMORY_COLUMNS = memory_columns();
const std::string MEMORY_OUTLINE_COLUMNS = [] {
  std::string columns = memory_columns();
  return columns.replace(columns.find("content"), std::string_view("content").size(), "'' AS content");
}();

// A caller's ISO 8601 time in the stored form; TimeParseError when it does not parse.
std::string stored_time(std::string_view text) { return format_stored(parse_iso(text)); }
std::optional<std::string> stored_time_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return stored_time(*text);
}
std::string now_stored() { return format_stored(now_utc()); }
std::string active_agent_cutoff() { return format_stored(now_utc() - ACTIVE_AGENT_WINDOW); }

// A stored time in wire form; a null column stays null.
std::optional<std::string> wire_time(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  return stored_to_wire(*stored);
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The first column of the first row of `sql` under `conditions`; 0 for none or null.
std::int64_t scalar(Db& db, const std::string& sql, const Conditions& conditions) {
  auto st = db.prepare(sql + conditions.where());
  conditions.bind(st);
  if (!st.step()) return 0;
  std::int64_t value = st.is_null(0) ? 0 : st.int64(0);
  st.reset();
  return value;
}

// The memory of the current row (columns of MEMORY_COLUMNS from `first` on), times in wire form.
StoredMemoryRecord to_memory(const Stmt& st, int first) {
  StoredMemoryRecord r;
  r.id = st.text(first + 0);
  r.content = st.text(first + 1);
  r.content_hash = st.text(first + 2);
  r.memory_type = st.text(first + 3);
  r.importance = st.real(first + 4);
  r.source_agent = st.text(first + 5);
  r.source_session = st.opt_text(first + 6);
  r.project_id = st.text(first + 7);
  r.embedding_id = st.opt_text(first + 8);
  r.supersedes = st.opt_text(first + 9);
  r.tags = parse_tags(st.opt_text(first + 10));
  r.created_at = stored_to_wire(st.text(first + 11));
  r.updated_at = stored_to_wire(st.text(first + 12));
  r.last_accessed_at = wire_time(st.opt_text(first + 13));
  r.access_count = st.int64(first + 14);
  r.is_archived = st.int64(first + 15) != 0;
  // A row the record cannot hold fails the same way as any invalid record.
  if (!is_memory_type(r.memory_type)) StoredMemoryRecord::from_json(r.to_json());
  return r;
}

std::vector<StoredMemoryRecord> read_memories(Db& db, const std::string& sql, const Conditions& conditions,
                                              std::optional<std::int64_t> limit) {
  auto st = db.prepare(sql);
  int next = conditions.bind(st);
  if (limit) st.bind(next, *limit);
  std::vector<StoredMemoryRecord> out;
  while (st.step()) out.push_back(to_memory(st));
  return out;
}

std::optional<StoredMemoryRecord> read_memory(Db& db, const char* column, const std::string& value) {
  Conditions c;
  c.add(std::string(column) + " = ?", {value});
  auto rows = read_memories(db, "SELECT " + MEMORY_COLUMNS + " FROM memories" + c.where(), c);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// The export conditions on `project_column` and `time_column` (bounds parsed here).
Conditions scope_conditions(const ExportScope& scope, const std::string& project_column,
                            const std::string& time_column) {
  Conditions c;
  if (scope.project_filter) c.add_in(project_column, *scope.project_filter);
  if (scope.since) c.add(time_column + " >= ?", {stored_time(*scope.since)});
  if (scope.until) c.add(time_column + " <= ?", {stored_time(*scope.until)});
  return c;
}

// Accesses of these memories at `at` (stored form): each row once however often it is listed.
void touch_rows(Db& db, const std::vector<std::string>& memory_ids, const std::string& at) {
  Conditions c;
  c.add_in("id", memory_ids);
  auto st = db.prepare("UPDATE memories SET last_accessed_at = ?, updated_at = ?, access_count = access_count + 1" +
                       c.where());
  st.bind(1, at).bind(2, at);
  c.bind(st, 3);
  st.run();
}

// One cache lookup in the "global" metrics row at `at` (stored form).
void count_lookup(Db& db, bool hit, const std::string& at) {
  db.run(
      "INSERT INTO cache_metrics (scope, hit_count, miss_count, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(scope) DO UPDATE SET hit_count = hit_count + excluded.hit_count, "
      "miss_count = miss_count + excluded.miss_count, updated_at = excluded.updated_at",
      METRICS_SCOPE, hit ? 1 : 0, hit ? 0 : 1, at);
}

void count_entry_hit(Db& db, const std::string& entry_id) {
  db.run("UPDATE semantic_cache SET hit_count = hit_count + 1 WHERE id = ?", entry_id);
}

// Upserts the entry's row by query hash (times in stored form); the id of the row that holds it.
std::string upsert_cache_row(Db& db, const SemanticCacheEntry& entry, const std::string& created_at,
                             const std::string& expires_at) {
  db.run(std::string("INSERT INTO semantic_cache (") + CACHE_COLUMNS +
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(query_hash) DO UPDATE SET query_text = excluded.query_text, "
             "response_text = excluded.response_text, embedding_id = excluded.embedding_id, "
             "model = excluded.model, context_depth = excluded.context_depth, expires_at = excluded.expires_at",
         entry.id, entry.query_hash, entry.query_text, entry.response_text, entry.embedding_id, entry.model,
         entry.context_depth, entry.hit_count, created_at, expires_at);
  Conditions c;
  c.add("query_hash = ?", {entry.query_hash});
  auto st = db.prepare("SELECT id FROM semantic_cache" + c.where());
  c.bind(st);
  st.step();
  auto id = st.text(0);
  st.reset();
  return id;
}

}  // namespace mnera::sqlite
