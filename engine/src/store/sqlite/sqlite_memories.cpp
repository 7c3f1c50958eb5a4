// SqliteMemoryStore: memory rows.
#include "store/sqlite/sqlite_store.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_map>

#include "common/json_text.h"
#include "common/time_iso.h"
#include "store/sqlite/sqlite_rows.h"

namespace mnera {
namespace sqlite {
namespace {

constexpr int TAG_FILTER_MIN_ROWS = 50;
constexpr int TAG_FILTER_ROW_FACTOR = 5;

// The conditions of the recent and keyword lists (time bounds parsed here, before any query).
Conditions recent_conditions(const std::optional<MemoryFilterModel>& filter, bool include_archived) {
  Conditions c;
  if (!include_archived) c.add("is_archived = 0");
  if (!filter) return c;
  if (filter->memory_type) c.add("memory_type = ?", {*filter->memory_type});
  if (filter->has_source_agent()) c.add("source_agent = ?", {*filter->source_agent});
  if (filter->has_project_id()) c.add("project_id = ?", {*filter->project_id});
  if (filter->min_importance) c.add("importance >= ?", {*filter->min_importance});
  if (filter->date_range) {
    c.add("created_at >= ?", {stored_time(filter->date_range->from_date)});
    c.add("created_at <= ?", {stored_time(filter->date_range->to_date)});
  }
  return c;
}

bool has_every_tag(const StoredMemoryRecord& record, const std::vector<std::string>& tags) {
  return std::all_of(tags.begin(), tags.end(), [&](const std::string& tag) {
    return std::find(record.tags.begin(), record.tags.end(), tag) != record.tags.end();
  });
}

// The recent list under `c`: by importance, then newest; with tags, more rows are read and only
// those carrying every tag are kept, cut to `limit`.
std::vector<StoredMemoryRecord> recent_memories(Db& db, const Conditions& c, int limit,
                                                const std::vector<std::string>& tags) {
  std::int64_t rows =
      tags.empty() ? limit : std::max<std::int64_t>(std::int64_t{limit} * TAG_FILTER_ROW_FACTOR, TAG_FILTER_MIN_ROWS);
  auto records = read_memories(db,
                               "SELECT " + MEMORY_COLUMNS + " FROM memories" + c.where() +
                                   " ORDER BY importance DESC, created_at DESC, id ASC LIMIT ?",
                               c, rows);
  if (tags.empty()) return records;
  std::vector<StoredMemoryRecord> kept;
  for (auto& r : records) {
    if (static_cast<std::int64_t>(kept.size()) >= limit) break;
    if (has_every_tag(r, tags)) kept.push_back(std::move(r));
  }
  return kept;
}

}  // namespace
}  // namespace sqlite

Task<std::optional<StoredMemoryRecord>> SqliteMemoryStore::find_by_hash(std::string content_hash) {
  auto job = [content_hash = std::move(content_hash)](Db& db) {
    return sqlite::read_memory(db, "content_hash", content_hash);
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::unordered_map<std::string, StoredMemoryRecord>> SqliteMemoryStore::find_by_hashes(
    std::vector<std::string> content_hashes) {
  auto job = [content_hashes = std::move(content_hashes)](Db& db) {
    std::unordered_map<std::string, StoredMemoryRecord> found;
    for (const auto& hash : content_hashes) {
      if (found.contains(hash)) continue;
      if (auto memory = sqlite::read_memory(db, "content_hash", hash)) found.emplace(hash, std::move(*memory));
    }
    return found;
  };
  co_return co_await worker_->run(std::move(job));
}

std::function<void(Db&)> SqliteMemoryStore::row_insert(StoredMemoryRecord record) const {
  auto created_at = sqlite::stored_time(record.created_at);
  auto updated_at = sqlite::stored_time(record.updated_at);
  auto last_accessed_at = sqlite::stored_time_opt(record.last_accessed_at);
  auto tags = json_text(nlohmann::json(record.tags));
  return [record = std::move(record), created_at = std::move(created_at), updated_at = std::move(updated_at),
          last_accessed_at = std::move(last_accessed_at), tags = std::move(tags)](Db& db) {
    db.run(
        "INSERT INTO memories (" + sqlite::MEMORY_COLUMNS + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        record.id, record.content, record.content_hash, record.memory_type, record.importance, record.source_agent,
        record.source_session, record.project_id, record.embedding_id, record.supersedes, tags, created_at, updated_at,
        last_accessed_at, record.access_count, record.is_archived);
  };
}

Task<void> SqliteMemoryStore::insert_memory(StoredMemoryRecord record) {
  auto job = row_insert(std::move(record));
  // Concurrent remembers share one commit; each returns once its row is durable.
  co_await worker_->run_grouped(std::move(job));
}

Task<void> SqliteMemoryStore::set_memory_supersedes(std::string memory_id, std::string superseded_id) {
  auto job = [memory_id = std::move(memory_id), superseded_id = std::move(superseded_id)](Db& db) {
    db.run("UPDATE memories SET supersedes = ? WHERE id = ?", superseded_id, memory_id);
  };
  co_await worker_->run(std::move(job));
}

std::unique_ptr<StoreSequence<StoredMemoryRecord>> SqliteMemoryStore::iter_memories(ExportScope scope) {
  auto read = [&worker = *worker_, conditions = sqlite::scope_conditions(scope, "project_id", "created_at")](
                  std::optional<PageCursor> after) {
    sqlite::Conditions c = conditions;
    if (after)
      c.add("(created_at > ? OR (created_at = ? AND id > ?))", {after->created_at, after->created_at, after->id});
    auto job = [c = std::move(c)](Db& db) {
      auto st = db.prepare("SELECT " + sqlite::MEMORY_COLUMNS + ", created_at FROM memories" + c.where() +
                           " ORDER BY created_at ASC, id ASC LIMIT ?");
      st.bind(c.bind(st), sqlite::ITER_BATCH_SIZE);
      ExportPage page;
      while (st.step()) {
        page.records.push_back(sqlite::to_memory(st));
        page.last_created_at = st.text(16);
      }
      return page;
    };
    return worker.run(std::move(job));
  };
  return std::make_unique<PagedMemorySequence>(std::move(read), sqlite::ITER_BATCH_SIZE);
}

Task<std::optional<StoredMemoryRecord>> SqliteMemoryStore::find_memory_by_id(std::string memory_id) {
  auto job = [memory_id = std::move(memory_id)](Db& db) { return sqlite::read_memory(db, "id", memory_id); };
  co_return co_await worker_->run(std::move(job));
}

std::vector<StoredMemoryRecord> SqliteMemoryStore::read_rows(Db& db, const std::vector<std::string>& memory_ids) const {
  if (memory_ids.empty()) return {};
  sqlite::Conditions c;
  c.add_in("id", memory_ids);
  auto rows = sqlite::read_memories(db, "SELECT " + sqlite::MEMORY_COLUMNS + " FROM memories" + c.where(), c);
  return in_id_order(std::move(rows), memory_ids);
}

Task<std::vector<StoredMemoryRecord>> SqliteMemoryStore::get_memories_by_ids(std::vector<std::string> memory_ids) {
  if (memory_ids.empty()) co_return std::vector<StoredMemoryRecord>{};
  auto job = [this, memory_ids = std::move(memory_ids)](Db& db) { return read_rows(db, memory_ids); };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::touch_memories(std::vector<std::string> memory_ids, std::string accessed_at) {
  if (memory_ids.empty()) co_return;
  auto at = sqlite::stored_time(accessed_at);
  auto job = [memory_ids = std::move(memory_ids), at = std::move(at)](Db& db) {
    sqlite::touch_rows(db, memory_ids, at);
  };
  co_await worker_->run(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> SqliteMemoryStore::list_recent_memories(
    int limit, std::optional<MemoryFilterModel> filter_model, bool include_archived) {
  auto c = sqlite::recent_conditions(filter_model, include_archived);
  auto tags = filter_model ? filter_model->tags : std::vector<std::string>{};
  auto job = [c = std::move(c), tags = std::move(tags), limit](Db& db) {
    return sqlite::recent_memories(db, c, limit, tags);
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> SqliteMemoryStore::search_memories_by_keyword(
    std::vector<std::string> terms, int limit, std::optional<MemoryFilterModel> filter_model, bool include_archived) {
  if (terms.empty()) throw std::invalid_argument("search_memories_by_keyword needs at least one term");
  auto c = sqlite::recent_conditions(filter_model, include_archived);
  std::string any_term;
  std::vector<sqlite::SqlValue> patterns;
  for (const auto& term : terms) {
    any_term += any_term.empty() ? "(" : " OR ";
    any_term += "content LIKE ? ESCAPE '\\'";
    patterns.emplace_back("%" + escape_like(term) + "%");
  }
  c.add(any_term + ")", std::move(patterns));
  auto tags = filter_model ? filter_model->tags : std::vector<std::string>{};
  auto job = [c = std::move(c), tags = std::move(tags), limit](Db& db) {
    return sqlite::recent_memories(db, c, limit, tags);
  };
  co_return co_await worker_->run(std::move(job));
}

Task<bool> SqliteMemoryStore::archive_memory(std::string memory_id, std::string archived_at) {
  auto at = sqlite::stored_time(archived_at);
  auto job = [memory_id = std::move(memory_id), at = std::move(at)](Db& db) {
    db.run("UPDATE memories SET is_archived = 1, updated_at = ? WHERE id = ?", at, memory_id);
    return db.changes() > 0;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<bool> SqliteMemoryStore::restore_memory(std::string memory_id, std::string restored_at) {
  auto at = sqlite::stored_time(restored_at);
  auto job = [memory_id = std::move(memory_id), at = std::move(at)](Db& db) {
    db.run("UPDATE memories SET is_archived = 0, updated_at = ? WHERE id = ? AND is_archived = 1", at, memory_id);
    return db.changes() > 0;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<std::string>> SqliteMemoryStore::delete_memories(std::vector<std::string> memory_ids) {
  auto job = [memory_ids = std::move(memory_ids)](Db& db) {
    return db.transaction([&] {
      std::vector<std::string> deleted;
      auto st = db.prepare("DELETE FROM memories WHERE id = ?");
      for (const auto& id : memory_ids) {
        st.bind(1, id);
        st.run();
        if (db.changes() > 0) deleted.push_back(id);
      }
      return deleted;
    });
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::int64_t> SqliteMemoryStore::count_project_memories(std::string project_id) {
  auto job = [project_id = std::move(project_id)](Db& db) {
    sqlite::Conditions c;
    c.add("project_id = ?", {project_id});
    return sqlite::scalar(db, "SELECT COUNT(*) FROM memories", c);
  };
  co_return co_await worker_->run(std::move(job));
}

namespace {

// The conditions of a memory list page (see list_memories).
sqlite::Conditions list_conditions(const std::optional<std::string>& project_id, bool global_only) {
  sqlite::Conditions c;
  c.add("is_archived = 0");
  if (global_only) {
    c.add("project_id = ?", {std::string(DEFAULT_PROJECT_ID)});
  } else if (project_id && !project_id->empty()) {
    c.add("project_id = ?", {*project_id});
  }
  return c;
}

template <class Item>
using ListPage = std::pair<std::vector<Item>, std::int64_t>;

// Reads one page of the memory list with `columns` (read by `row`), and the count of all.
template <class Item>
Task<ListPage<Item>> read_list_page(DbWorker& worker, std::string columns, Item (*row)(const Stmt&),
                                    const std::optional<std::string>& project_id, bool global_only, int page,
                                    int page_size) {
  std::int64_t offset = (std::int64_t{page} - 1) * page_size;
  auto job = [c = list_conditions(project_id, global_only), columns = std::move(columns), row, page_size,
              offset](Db& db) {
    ListPage<Item> result;
    result.second = sqlite::scalar(db, "SELECT COUNT(*) FROM memories", c);
    auto st = db.prepare("SELECT " + columns + " FROM memories" + c.where() +
                         " ORDER BY created_at DESC, id ASC LIMIT ? OFFSET ?");
    int next = c.bind(st);
    st.bind(next, page_size).bind(next + 1, offset);
    while (st.step()) result.first.push_back(row(st));
    return result;
  };
  co_return co_await worker.run(std::move(job));
}

StoredMemoryRecord memory_row(const Stmt& st) { return sqlite::to_memory(st); }

// The bytes of a row's texts as MemoryPageIndex counts them (tags as stored).
const std::string MEMORY_TEXT_BYTES =
    "length(CAST(content AS BLOB)) + length(CAST(source_agent AS BLOB)) + "
    "coalesce(length(CAST(source_session AS BLOB)), 0) + coalesce(length(CAST(tags AS BLOB)), 0)";

MemoryPageIndex::Entry index_row(const Stmt& st) {
  return {st.text(0), static_cast<std::uint64_t>(std::max<std::int64_t>(st.int64(1), 0))};
}

}  // namespace

Task<MemoryPage> SqliteMemoryStore::list_memories(std::optional<std::string> project_id, bool global_only, int page,
                                                  int page_size) {
  auto [records, total] =
      co_await read_list_page(*worker_, sqlite::MEMORY_COLUMNS, memory_row, project_id, global_only, page, page_size);
  co_return MemoryPage{std::move(records), total};
}

Task<MemoryPage> SqliteMemoryStore::list_memory_outlines(std::optional<std::string> project_id, bool global_only,
                                                         int page, int page_size) {
  auto [records, total] = co_await read_list_page(*worker_, sqlite::MEMORY_OUTLINE_COLUMNS, memory_row, project_id,
                                                  global_only, page, page_size);
  co_return MemoryPage{std::move(records), total};
}

Task<MemoryPageIndex> SqliteMemoryStore::index_memory_page(std::optional<std::string> project_id, bool global_only,
                                                           int page, int page_size) {
  auto [entries, total] = co_await read_list_page(*worker_, "id, " + MEMORY_TEXT_BYTES, index_row, project_id,
                                                  global_only, page, page_size);
  co_return MemoryPageIndex{std::move(entries), total};
}

Task<std::vector<DayCount>> SqliteMemoryStore::memories_by_day(int days) {
  auto first_day = std::chrono::floor<std::chrono::days>(now_utc()) - std::chrono::days(days);
  auto since = format_stored(Instant(first_day));
  auto job = [since = std::move(since)](Db& db) {
    auto st = db.prepare(
        "SELECT substr(created_at, 1, 10) AS day, COUNT(*) FROM memories "
        "WHERE is_archived = 0 AND created_at >= ? GROUP BY day ORDER BY day ASC");
    st.bind(1, since);
    std::vector<DayCount> out;
    while (st.step()) out.push_back({st.text(0), st.int64(1)});
    return out;
  };
  co_return co_await worker_->run(std::move(job));
}

}  // namespace mnera
