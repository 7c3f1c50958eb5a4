// PostgresMemoryStore: memory rows.
#include "store/postgres/postgres_store.h"

#include <pqxx/pqxx>

#include "common/time_iso.h"
#include "store/postgres/pg_rows.h"
#include "store/postgres/pg_sql.h"
#include "store/sql_text.h"

namespace mnera {
namespace pg {
namespace {

// The conditions of the recent and keyword lists; time bounds converted here, before any query.
Conditions recent_conditions(const std::optional<MemoryFilterModel>& filter, bool include_archived) {
  Conditions c;
  if (!include_archived) c.add("NOT is_archived");
  if (!filter) return c;
  if (filter->memory_type) c.add("memory_type = " + c.params.add(*filter->memory_type) + "::memory_type");
  if (filter->has_source_agent()) c.add("source_agent = " + c.params.add(*filter->source_agent));
  if (filter->has_project_id()) c.add("project_id = " + c.params.add(*filter->project_id) + "::uuid");
  if (filter->min_importance) c.add("importance >= " + c.params.add(*filter->min_importance));
  if (filter->date_range) {
    c.add("created_at >= " + c.params.add(pg::utc_time(filter->date_range->from_date)) + "::timestamp");
    c.add("created_at <= " + c.params.add(pg::utc_time(filter->date_range->to_date)) + "::timestamp");
  }
  if (!filter->tags.empty()) c.add("tags @> " + c.params.add_array(filter->tags) + "::text[]");
  return c;
}

std::vector<StoredMemoryRecord> recent_memories(pqxx::connection& c, Conditions conditions, int limit) {
  pqxx::nontransaction tx(c);
  auto sql = "SELECT " + MEMORY_COLUMNS + " FROM memories" + conditions.where() +
             " ORDER BY importance DESC, created_at DESC, id ASC LIMIT " + conditions.params.add(limit);
  return read_memories(tx, sql, conditions.params);
}

// A project filter as the uuid column can compare it: values that are no uuid name no stored

}  // namespace
}  // namespace pg

Task<std::optional<StoredMemoryRecord>> PostgresMemoryStore::find_by_hash(std::string content_hash) {
  auto job = [content_hash = std::move(content_hash)](pqxx::connection& c) {
    return pg::read_memory(c, "content_hash", content_hash);
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::insert_memory(StoredMemoryRecord record) {
  pg::Params p;
  std::string values =
      p.add(record.id) + "::uuid, " + p.add(record.content) + ", " + p.add(record.content_hash) + ", " +
      p.add(record.memory_type) + "::memory_type, " + p.add(record.importance) + ", " + p.add(record.source_agent) +
      ", " + p.add(record.source_session) + ", " + p.add(record.project_id) + "::uuid, " + p.add(record.embedding_id) +
      ", " + p.add(record.supersedes) + "::uuid, " + p.add_array(record.tags) + "::text[], " +
      p.add(pg::utc_time(record.created_at)) + "::timestamp, " + p.add(pg::utc_time(record.updated_at)) +
      "::timestamp, " + p.add(pg::utc_time_opt(record.last_accessed_at)) + "::timestamp, " +
      p.add(record.access_count) + ", " + p.add(record.is_archived);
  auto job = [p = std::move(p), values = std::move(values)](pqxx::connection& c) {
    // The new memory and the count that makes every recall answer computed without it stale
    // commit together: no cached answer from before the memory is served once it is stored,
    // whatever happens to the deletion of those answers afterwards.
    pqxx::work tx(c);
    pg::exec(tx,
             "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, "
             "source_session, project_id, embedding_id, supersedes, tags, created_at, updated_at, "
             "last_accessed_at, access_count, is_archived) VALUES (" +
                 values + ")",
             p);
    std::string xid = pg::count_recall_answers_stale(tx);
    pg::commit(tx, std::move(xid));
  };
  co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::set_memory_supersedes(std::string memory_id, std::string superseded_id) {
  auto job = [memory_id = std::move(memory_id), superseded_id = std::move(superseded_id)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    auto sql =
        "UPDATE memories SET supersedes = " + p.add(superseded_id) + "::uuid WHERE id = " + p.add(memory_id) + "::uuid";
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

std::unique_ptr<StoreSequence<StoredMemoryRecord>> PostgresMemoryStore::iter_memories(ExportScope scope) {
  // Each page on its own borrowed connection; writes during the walk neither repeat nor skip the
  // memories that were there when it began.
  auto read = [this,
               conditions = pg::scope_conditions(scope, "project_id", "created_at")](std::optional<PageCursor> after) {
    pg::Conditions c = conditions;
    if (after) {
      c.add("(created_at, id) > (" + c.params.add(after->created_at) + "::timestamp, " + c.params.add(after->id) +
            "::uuid)");
    }
    auto job = [c = std::move(c)](pqxx::connection& connection) mutable {
      pqxx::nontransaction tx(connection);
      auto sql = "SELECT " + pg::MEMORY_COLUMNS + ", " + pg::time_text("created_at") + " FROM memories" + c.where() +
                 " ORDER BY created_at ASC, id ASC LIMIT " + c.params.add(pg::ITER_BATCH_SIZE);
      ExportPage page;
      for (const auto& row : pg::exec(tx, sql, c.params)) {
        page.records.push_back(pg::to_memory(row));
        page.last_created_at = row[pg::MEMORY_COLUMN_COUNT].c_str();
      }
      return page;
    };
    return with_connection(std::move(job));
  };
  return std::make_unique<PagedMemorySequence>(std::move(read), pg::ITER_BATCH_SIZE);
}

Task<std::optional<StoredMemoryRecord>> PostgresMemoryStore::find_memory_by_id(std::string memory_id) {
  auto job = [memory_id = std::move(memory_id)](pqxx::connection& c) {
    return pg::read_memory(c, "id", memory_id, "::uuid");
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> PostgresMemoryStore::get_memories_by_ids(std::vector<std::string> memory_ids) {
  if (memory_ids.empty()) co_return std::vector<StoredMemoryRecord>{};
  auto job = [memory_ids = std::move(memory_ids)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    auto rows = pg::read_memories(
        tx, "SELECT " + pg::MEMORY_COLUMNS + " FROM memories WHERE id = ANY(" + p.add_array(memory_ids) + "::uuid[])",
        p);
    return in_id_order(std::move(rows), memory_ids);
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::touch_memories(std::vector<std::string> memory_ids, std::string accessed_at) {
  if (memory_ids.empty()) co_return;
  pg::Params p;
  auto at = p.add(pg::utc_time(accessed_at));
  auto sql = "UPDATE memories SET last_accessed_at = " + at + "::timestamp, updated_at = " + at +
             "::timestamp, access_count = access_count + 1 WHERE id = ANY(" + p.add_array(memory_ids) + "::uuid[])";
  auto job = [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> PostgresMemoryStore::list_recent_memories(
    int limit, std::optional<MemoryFilterModel> filter_model, bool include_archived) {
  auto c = pg::recent_conditions(filter_model, include_archived);
  auto job = [c = std::move(c), limit](pqxx::connection& connection) {
    return pg::recent_memories(connection, c, limit);
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> PostgresMemoryStore::search_memories_by_keyword(
    std::vector<std::string> terms, int limit, std::optional<MemoryFilterModel> filter_model, bool include_archived) {
  if (terms.empty()) throw std::invalid_argument("search_memories_by_keyword needs at least one term");
  auto c = pg::recent_conditions(filter_model, include_archived);
  std::vector<std::string> patterns;
  for (const auto& term : terms) patterns.push_back("%" + escape_like(term) + "%");
  c.add("content ILIKE ANY(" + c.params.add_array(patterns) + "::text[])");
  auto job = [c = std::move(c), limit](pqxx::connection& connection) {
    return pg::recent_memories(connection, c, limit);
  };
  co_return co_await with_connection(std::move(job));
}

namespace {

// A job that runs an UPDATE of a memory's archive state and tells whether it changed exactly one
// row; a change counts in the recall-answer generation in the same transaction.
auto one_row_update(pg::Params p, std::string sql) {
  return [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::work tx(c);
    const bool changed = pg::exec(tx, sql, p).affected_rows() == 1;
    std::optional<std::string> xid;
    if (changed) xid = pg::count_recall_answers_stale(tx);
    pg::commit(tx, std::move(xid));
    return changed;
  };
}

}  // namespace

Task<bool> PostgresMemoryStore::archive_memory(std::string memory_id, std::string archived_at) {
  pg::Params p;
  auto sql = "UPDATE memories SET is_archived = true, updated_at = " + p.add(pg::utc_time(archived_at)) +
             "::timestamp WHERE id = " + p.add(memory_id) + "::uuid";
  co_return co_await with_connection(one_row_update(std::move(p), std::move(sql)));
}

Task<bool> PostgresMemoryStore::restore_memory(std::string memory_id, std::string restored_at) {
  pg::Params p;
  auto sql = "UPDATE memories SET is_archived = false, updated_at = " + p.add(pg::utc_time(restored_at)) +
             "::timestamp WHERE id = " + p.add(memory_id) + "::uuid AND is_archived";
  co_return co_await with_connection(one_row_update(std::move(p), std::move(sql)));
}

Task<std::vector<std::string>> PostgresMemoryStore::delete_memories(std::vector<std::string> memory_ids) {
  auto job = [memory_ids = std::move(memory_ids)](pqxx::connection& c) {
    std::vector<std::string> deleted;
    pqxx::nontransaction tx(c);
    for (const auto& id : memory_ids) {
      pg::Params p;
      auto sql = "DELETE FROM memories WHERE id = " + p.add(id) + "::uuid";
      if (pg::exec(tx, sql, p).affected_rows() == 1) deleted.push_back(id);
    }
    return deleted;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::int64_t> PostgresMemoryStore::count_project_memories(std::string project_id) {
  auto job = [project_id = std::move(project_id)](pqxx::connection& c) {
    pg::Params p;
    return pg::scalar(c, "SELECT COUNT(*) FROM memories WHERE project_id = " + p.add(project_id) + "::uuid", p);
  };
  co_return co_await with_connection(std::move(job));
}

namespace {

// The conditions of a memory list page (see list_memories).
pg::Conditions list_conditions(const std::optional<std::string>& project_id, bool global_only) {
  pg::Conditions c;
  c.add("NOT is_archived");
  if (global_only) {
    c.add("project_id = " + c.params.add(std::string(DEFAULT_PROJECT_ID)) + "::uuid");
  } else if (project_id && !project_id->empty()) {
    c.add("project_id = " + c.params.add(*project_id) + "::uuid");
  }
  return c;
}

// The count of the list's memories, and the rows of one page with `columns`.
std::int64_t read_list_page(pqxx::connection& connection, pg::Conditions& c, const std::string& columns, int page_size,
                            std::int64_t offset, pqxx::result& rows) {
  std::int64_t total = pg::scalar(connection, "SELECT COUNT(*) FROM memories" + c.where(), c.params);
  pqxx::nontransaction tx(connection);
  auto sql = "SELECT " + columns + " FROM memories" + c.where() + " ORDER BY created_at DESC, id ASC LIMIT " +
             c.params.add(page_size) + " OFFSET " + c.params.add(offset);
  rows = pg::exec(tx, sql, c.params);
  return total;
}

// MEMORY_COLUMNS with an empty text in place of the content.
const std::string MEMORY_OUTLINE_COLUMNS = [] {
  std::string columns = pg::memory_columns();
  return columns.replace(columns.find("content"), std::string_view("content").size(), "''::text");
}();

// The bytes of a row's texts as MemoryPageIndex counts them (tags as their JSON text).
const std::string MEMORY_TEXT_BYTES =
    "octet_length(content) + octet_length(source_agent) + coalesce(octet_length(source_session), 0) + "
    "coalesce(octet_length(array_to_json(tags)::text), 0)";

}  // namespace

Task<MemoryPage> PostgresMemoryStore::list_memories(std::optional<std::string> project_id, bool global_only, int page,
                                                    int page_size) {
  return list_page_with(pg::MEMORY_COLUMNS, std::move(project_id), global_only, page, page_size);
}

Task<MemoryPage> PostgresMemoryStore::list_memory_outlines(std::optional<std::string> project_id, bool global_only,
                                                           int page, int page_size) {
  return list_page_with(MEMORY_OUTLINE_COLUMNS, std::move(project_id), global_only, page, page_size);
}

Task<MemoryPage> PostgresMemoryStore::list_page_with(const std::string& columns, std::optional<std::string> project_id,
                                                     bool global_only, int page, int page_size) {
  std::int64_t offset = (std::int64_t{page} - 1) * page_size;
  auto job = [c = list_conditions(project_id, global_only), &columns, page_size,
              offset](pqxx::connection& connection) mutable {
    MemoryPage result;
    pqxx::result rows;
    result.total = read_list_page(connection, c, columns, page_size, offset, rows);
    for (const auto& row : rows) result.records.push_back(pg::to_memory(row, 0));
    return result;
  };
  co_return co_await with_connection(std::move(job));
}

Task<MemoryPageIndex> PostgresMemoryStore::index_memory_page(std::optional<std::string> project_id, bool global_only,
                                                             int page, int page_size) {
  std::int64_t offset = (std::int64_t{page} - 1) * page_size;
  auto job = [c = list_conditions(project_id, global_only), page_size, offset](pqxx::connection& connection) mutable {
    MemoryPageIndex index;
    pqxx::result rows;
    index.total = read_list_page(connection, c, "id::text, " + MEMORY_TEXT_BYTES, page_size, offset, rows);
    for (const auto& row : rows)
      index.memories.push_back(
          {row[0].c_str(), static_cast<std::uint64_t>(std::max<std::int64_t>(row[1].as<std::int64_t>(), 0))});
    return index;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<DayCount>> PostgresMemoryStore::memories_by_day(int days) {
  auto job = [days](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    auto sql = std::string(
                   "SELECT to_char(date_trunc('day', created_at), 'YYYY-MM-DD') AS day, COUNT(*) "
                   "FROM memories WHERE NOT is_archived AND created_at >= ") +
               pg::NOW_UTC + " - make_interval(hours => 24 * " + p.add(days) +
               "::integer) GROUP BY day ORDER BY day ASC";
    std::vector<DayCount> out;
    for (const auto& row : pg::exec(tx, sql, p)) out.push_back({row[0].c_str(), row[1].as<std::int64_t>()});
    return out;
  };
  co_return co_await with_connection(std::move(job));
}

}  // namespace mnera
