#include "store/postgres_store.h"

#include <algorithm>
#include <unordered_map>

#include <pqxx/pqxx>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/time_iso.h"
#include "store/postgres/pg_pool.h"
#include "store/postgres/pg_sql.h"
#include "store/store_sequences.h"

namespace mnera {
namespace {

using pg::Conditions;
using pg::Params;

constexpr std::size_t MAX_CONNECTIONS = 5;
constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
constexpr int ITER_BATCH_SIZE = 500;
constexpr const char* METRICS_SCOPE = "global";
constexpr const char* RECALL_MODEL_PATTERN = "recall:%";
constexpr const char* NOW_UTC = "(now() AT TIME ZONE 'UTC')";
constexpr const char* ACTIVE_AGENT_CUTOFF = "((now() AT TIME ZONE 'UTC') - interval '15 minutes')";

// The tables this store creates itself, in order, each with its indexes.
constexpr std::array<const char*, 5> ENGINE_TABLES{
    R"sql(
CREATE TABLE IF NOT EXISTS cache_metrics (
  scope text PRIMARY KEY,
  hit_count integer NOT NULL DEFAULT 0,
  miss_count integer NOT NULL DEFAULT 0,
  updated_at timestamp NOT NULL DEFAULT now()
))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS memory_shares (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  memory_id uuid NOT NULL,
  source_agent_id text NOT NULL,
  target_agent_id text NOT NULL,
  shared_at timestamptz NOT NULL DEFAULT now(),
  acknowledged_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_memory_shares_target ON memory_shares (target_agent_id)
  WHERE acknowledged_at IS NULL)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS context_artifacts (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  project_id uuid NOT NULL,
  content_digest text NOT NULL,
  media_type text NOT NULL,
  content text NOT NULL,
  byte_count integer NOT NULL,
  line_count integer NOT NULL,
  token_count integer NOT NULL,
  created_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  redaction_policy_version text NOT NULL,
  redaction_count integer NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS context_artifacts_project_digest_idx
  ON context_artifacts (project_id, content_digest))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS expansion_metrics (
  scope text PRIMARY KEY,
  expansion_count integer NOT NULL DEFAULT 0,
  total_latency_ms bigint NOT NULL DEFAULT 0,
  total_returned_tokens bigint NOT NULL DEFAULT 0,
  updated_at timestamp NOT NULL DEFAULT now()
))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS artifact_sources (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  artifact_id uuid NOT NULL,
  project_id uuid NOT NULL,
  source_receipt_id text,
  source_run_id text,
  source_task_id text,
  source_attempt_number integer,
  recorded_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_artifact_sources_artifact_id ON artifact_sources (artifact_id))sql",
};

// Every memory read selects these expressions in this order (see to_memory); `p` is a table
// alias with its dot, or empty.
std::string memory_columns(const std::string& p = {}) {
  return p + "id::text, " + p + "content, " + p + "content_hash, " + p + "memory_type::text, " + p + "importance, " +
         p + "source_agent, " + p + "source_session, " + p + "project_id::text, " + p + "embedding_id, " + p +
         "supersedes::text, array_to_json(" + p + "tags)::text, " + pg::time_text(p + "created_at") + ", " +
         pg::time_text(p + "updated_at") + ", " + pg::time_text(p + "last_accessed_at") + ", " + p +
         "access_count, " + p + "is_archived";
}
const std::string MEMORY_COLUMNS = memory_columns();
constexpr int MEMORY_COLUMN_COUNT = 16;

StoredMemoryRecord to_memory(const pqxx::row& row, int first = 0) {
  StoredMemoryRecord r;
  r.id = row[first + 0].c_str();
  r.content = row[first + 1].as<std::string>();
  r.content_hash = row[first + 2].c_str();
  r.memory_type = row[first + 3].c_str();
  r.importance = row[first + 4].as<double>();
  r.source_agent = row[first + 5].as<std::string>();
  r.source_session = pg::opt_text(row[first + 6]);
  r.project_id = row[first + 7].c_str();
  r.embedding_id = pg::opt_text(row[first + 8]);
  r.supersedes = pg::opt_text(row[first + 9]);
  if (!row[first + 10].is_null()) r.tags = nlohmann::json::parse(row[first + 10].c_str()).get<std::vector<std::string>>();
  r.created_at = pg::wire_time(row[first + 11]);
  r.updated_at = pg::wire_time(row[first + 12]);
  r.last_accessed_at = pg::opt_wire_time(row[first + 13]);
  r.access_count = row[first + 14].as<std::int64_t>();
  r.is_archived = row[first + 15].as<bool>();
  return r;
}

std::vector<StoredMemoryRecord> read_memories(pqxx::transaction_base& tx, const std::string& sql,
                                              const Params& params) {
  std::vector<StoredMemoryRecord> out;
  for (const auto& row : pg::exec(tx, sql, params)) out.push_back(to_memory(row));
  return out;
}

// The memory whose `column` equals `value`; `cast` is the value's type cast ("::uuid") or empty.
std::optional<StoredMemoryRecord> read_memory(pqxx::connection& c, const std::string& column,
                                              const std::string& value, const std::string& cast = {}) {
  pqxx::nontransaction tx(c);
  Params p;
  auto rows = read_memories(
      tx, "SELECT " + MEMORY_COLUMNS + " FROM memories WHERE " + column + " = " + p.add(value) + cast, p);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t scalar(pqxx::connection& c, const std::string& sql, const Params& params = {}) {
  pqxx::nontransaction tx(c);
  auto rows = pg::exec(tx, sql, params);
  if (rows.empty() || rows[0][0].is_null()) return 0;
  return rows[0][0].as<std::int64_t>();
}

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
             " ORDER BY importance DESC, created_at DESC LIMIT " + conditions.params.add(limit);
  return read_memories(tx, sql, conditions.params);
}

// A project filter as the uuid column can compare it: values that are no uuid name no stored
// project or memory (the database would refuse them as uuid text), so they select nothing.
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

// The export conditions on `project_column` and `time_column` (bounds converted here).
Conditions scope_conditions(const ExportScope& scope, const std::string& project_column,
                            const std::string& time_column) {
  Conditions c;
  if (scope.project_filter && !scope.project_filter->empty()) {
    add_project_filter(c, project_column, *scope.project_filter);
  }
  if (scope.since) c.add(time_column + " >= " + c.params.add(pg::utc_time(*scope.since)) + "::timestamp");
  if (scope.until) c.add(time_column + " <= " + c.params.add(pg::utc_time(*scope.until)) + "::timestamp");
  return c;
}

const std::string PROJECT_COLUMNS = "id::text, name, path, " + pg::time_text("created_at");

ProjectRecord to_project(const pqxx::row& row) {
  return ProjectRecord{row[0].c_str(), row[1].as<std::string>(), pg::opt_text(row[2]), pg::opt_wire_time(row[3])};
}

const std::string CACHE_COLUMNS = "id::text, query_hash, query_text, response_text, embedding_id, model, "
                                  "context_depth, hit_count, " +
                                  pg::time_text("created_at") + ", " + pg::time_text("expires_at");
const std::string AUDIT_COLUMNS = "id::text, scope, project_id::text, findings::text, memories_analyzed, "
                                  "suppressed_count, " +
                                  pg::time_text("run_at");

AuditRunRecord to_audit_run(const pqxx::row& row) {
  AuditRunRecord run;
  run.id = row[0].c_str();
  run.scope = row[1].as<std::string>();
  run.project_id = pg::opt_text(row[2]);
  run.findings = nlohmann::ordered_json::parse(row[3].c_str());
  run.memories_analyzed = row[4].as<std::int64_t>();
  run.suppressed_count = row[5].as<std::int64_t>();
  run.run_at = pg::wire_time(row[6]);
  return run;
}

double hit_rate(std::int64_t hits, std::int64_t misses) {
  if (hits + misses <= 0) return 0.0;
  return static_cast<double>(hits) / static_cast<double>(hits + misses);
}

// A sequence whose items `job` reads on a borrowed connection at the first step.
template <class T, class Job>
std::unique_ptr<StoreSequence<T>> loaded_sequence(PostgresMemoryStore& store, Job job) {
  return std::make_unique<LoadedSequence<T>>([&store, job = std::move(job)] { return store.with_connection(job); });
}

PostgresMemoryStore::ProjectNaming default_naming() {
  return [](const std::string& raw) { return canonical_project_name(raw).name; };
}

}  // namespace

PostgresMemoryStore::PostgresMemoryStore(std::shared_ptr<const MneraEngineSettings> settings, ProjectNaming naming)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load())),
      naming_(naming ? std::move(naming) : default_naming()),
      threads_(MAX_CONNECTIONS) {}

PostgresMemoryStore::~PostgresMemoryStore() { threads_.join(); }

asio::any_io_executor PostgresMemoryStore::pool_executor() { return threads_.get_executor(); }

std::shared_ptr<PgPool> PostgresMemoryStore::ready_pool() {
  std::lock_guard lock(mutex_);
  if (!pool_) pool_ = PgPool::open(settings_->database_url, MAX_CONNECTIONS, CONNECT_TIMEOUT);
  for (std::size_t i = 0; i < ENGINE_TABLES.size(); ++i) {
    if (tables_ready_[i]) continue;
    auto lease = pool_->borrow();
    try {
      pqxx::nontransaction tx(lease.connection());
      tx.exec(ENGINE_TABLES[i]);
    } catch (const pqxx::broken_connection&) {
      lease.discard();
      throw;
    }
    tables_ready_[i] = true;
  }
  return pool_;
}

void PostgresMemoryStore::on_connection(const std::function<void(pqxx::connection&)>& body) {
  auto pool = ready_pool();
  auto lease = pool->borrow();
  try {
    body(lease.connection());
  } catch (const pqxx::broken_connection&) {
    lease.discard();
    throw;
  }
}

Task<void> PostgresMemoryStore::connect() {
  auto job = [](pqxx::connection&) {};
  co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::close() {
  auto job = [this] {
    std::shared_ptr<PgPool> pool;
    {
      std::lock_guard lock(mutex_);
      pool = std::move(pool_);
      tables_ready_.fill(false);
    }
    // Idle connections close here; borrowed ones when their operation gives them back.
  };
  co_await run_on(pool_executor(), std::move(job));
}

// ---- memories ----

Task<std::optional<StoredMemoryRecord>> PostgresMemoryStore::find_by_hash(std::string content_hash) {
  auto job = [content_hash = std::move(content_hash)](pqxx::connection& c) {
    return read_memory(c, "content_hash", content_hash);
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::insert_memory(StoredMemoryRecord record) {
  Params p;
  std::string values = p.add(record.id) + "::uuid, " + p.add(record.content) + ", " + p.add(record.content_hash) +
                       ", " + p.add(record.memory_type) + "::memory_type, " + p.add(record.importance) + ", " +
                       p.add(record.source_agent) + ", " + p.add(record.source_session) + ", " +
                       p.add(record.project_id) + "::uuid, " + p.add(record.embedding_id) + ", " +
                       p.add(record.supersedes) + "::uuid, " + p.add_array(record.tags) + "::text[], " +
                       p.add(pg::utc_time(record.created_at)) + "::timestamp, " +
                       p.add(pg::utc_time(record.updated_at)) + "::timestamp, " +
                       p.add(pg::utc_time_opt(record.last_accessed_at)) + "::timestamp, " + p.add(record.access_count) +
                       ", " + p.add(record.is_archived);
  auto job = [p = std::move(p), values = std::move(values)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::exec(tx,
             "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, "
             "source_session, project_id, embedding_id, supersedes, tags, created_at, updated_at, "
             "last_accessed_at, access_count, is_archived) VALUES (" +
                 values + ")",
             p);
  };
  co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::set_memory_supersedes(std::string memory_id, std::string superseded_id) {
  auto job = [memory_id = std::move(memory_id), superseded_id = std::move(superseded_id)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    auto sql = "UPDATE memories SET supersedes = " + p.add(superseded_id) + "::uuid WHERE id = " + p.add(memory_id) +
               "::uuid";
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

std::unique_ptr<StoreSequence<StoredMemoryRecord>> PostgresMemoryStore::iter_memories(ExportScope scope) {
  // Each page on its own borrowed connection; writes during the walk neither repeat nor skip the
  // memories that were there when it began.
  auto read = [this, conditions = scope_conditions(scope, "project_id", "created_at")](std::optional<PageCursor> after) {
    Conditions c = conditions;
    if (after) {
      c.add("(created_at, id) > (" + c.params.add(after->created_at) + "::timestamp, " + c.params.add(after->id) +
            "::uuid)");
    }
    auto job = [c = std::move(c)](pqxx::connection& connection) mutable {
      pqxx::nontransaction tx(connection);
      auto sql = "SELECT " + MEMORY_COLUMNS + ", " + pg::time_text("created_at") + " FROM memories" + c.where() +
                 " ORDER BY created_at ASC, id ASC LIMIT " + c.params.add(ITER_BATCH_SIZE);
      ExportPage page;
      for (const auto& row : pg::exec(tx, sql, c.params)) {
        page.records.push_back(to_memory(row));
        page.last_created_at = row[MEMORY_COLUMN_COUNT].c_str();
      }
      return page;
    };
    return with_connection(std::move(job));
  };
  return std::make_unique<PagedMemorySequence>(std::move(read), ITER_BATCH_SIZE);
}

Task<std::optional<StoredMemoryRecord>> PostgresMemoryStore::find_memory_by_id(std::string memory_id) {
  auto job = [memory_id = std::move(memory_id)](pqxx::connection& c) {
    return read_memory(c, "id", memory_id, "::uuid");
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> PostgresMemoryStore::get_memories_by_ids(std::vector<std::string> memory_ids) {
  if (memory_ids.empty()) co_return std::vector<StoredMemoryRecord>{};
  auto job = [memory_ids = std::move(memory_ids)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    auto rows = read_memories(
        tx, "SELECT " + MEMORY_COLUMNS + " FROM memories WHERE id = ANY(" + p.add_array(memory_ids) + "::uuid[])", p);
    return in_id_order(std::move(rows), memory_ids);
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::touch_memories(std::vector<std::string> memory_ids, std::string accessed_at) {
  if (memory_ids.empty()) co_return;
  Params p;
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
  auto c = recent_conditions(filter_model, include_archived);
  auto job = [c = std::move(c), limit](pqxx::connection& connection) { return recent_memories(connection, c, limit); };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<StoredMemoryRecord>> PostgresMemoryStore::search_memories_by_keyword(
    std::vector<std::string> terms, int limit, std::optional<MemoryFilterModel> filter_model, bool include_archived) {
  if (terms.empty()) throw std::invalid_argument("search_memories_by_keyword needs at least one term");
  auto c = recent_conditions(filter_model, include_archived);
  std::vector<std::string> patterns;
  for (const auto& term : terms) patterns.push_back("%" + pg::escape_like(term) + "%");
  c.add("content ILIKE ANY(" + c.params.add_array(patterns) + "::text[])");
  auto job = [c = std::move(c), limit](pqxx::connection& connection) { return recent_memories(connection, c, limit); };
  co_return co_await with_connection(std::move(job));
}

Task<bool> PostgresMemoryStore::archive_memory(std::string memory_id, std::string archived_at) {
  Params p;
  auto sql = "UPDATE memories SET is_archived = true, updated_at = " + p.add(pg::utc_time(archived_at)) +
             "::timestamp WHERE id = " + p.add(memory_id) + "::uuid";
  auto job = [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return pg::exec(tx, sql, p).affected_rows() == 1;
  };
  co_return co_await with_connection(std::move(job));
}

Task<bool> PostgresMemoryStore::restore_memory(std::string memory_id, std::string restored_at) {
  Params p;
  auto sql = "UPDATE memories SET is_archived = false, updated_at = " + p.add(pg::utc_time(restored_at)) +
             "::timestamp WHERE id = " + p.add(memory_id) + "::uuid AND is_archived";
  auto job = [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return pg::exec(tx, sql, p).affected_rows() == 1;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<std::string>> PostgresMemoryStore::delete_memories(std::vector<std::string> memory_ids) {
  auto job = [memory_ids = std::move(memory_ids)](pqxx::connection& c) {
    std::vector<std::string> deleted;
    pqxx::nontransaction tx(c);
    for (const auto& id : memory_ids) {
      Params p;
      auto sql = "DELETE FROM memories WHERE id = " + p.add(id) + "::uuid";
      if (pg::exec(tx, sql, p).affected_rows() == 1) deleted.push_back(id);
    }
    return deleted;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::int64_t> PostgresMemoryStore::count_project_memories(std::string project_id) {
  auto job = [project_id = std::move(project_id)](pqxx::connection& c) {
    Params p;
    return scalar(c, "SELECT COUNT(*) FROM memories WHERE project_id = " + p.add(project_id) + "::uuid", p);
  };
  co_return co_await with_connection(std::move(job));
}

Task<MemoryPage> PostgresMemoryStore::list_memories(std::optional<std::string> project_id, bool global_only, int page,
                                                    int page_size) {
  Conditions c;
  c.add("NOT is_archived");
  if (global_only) {
    c.add("project_id = " + c.params.add(std::string(DEFAULT_PROJECT_ID)) + "::uuid");
  } else if (project_id && !project_id->empty()) {
    c.add("project_id = " + c.params.add(*project_id) + "::uuid");
  }
  std::int64_t offset = (std::int64_t{page} - 1) * page_size;
  auto job = [c = std::move(c), page_size, offset](pqxx::connection& connection) mutable {
    MemoryPage result;
    result.total = scalar(connection, "SELECT COUNT(*) FROM memories" + c.where(), c.params);
    pqxx::nontransaction tx(connection);
    auto sql = "SELECT " + MEMORY_COLUMNS + " FROM memories" + c.where() + " ORDER BY created_at DESC LIMIT " +
               c.params.add(page_size) + " OFFSET " + c.params.add(offset);
    result.records = read_memories(tx, sql, c.params);
    return result;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<DayCount>> PostgresMemoryStore::memories_by_day(int days) {
  auto job = [days](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    auto sql = std::string("SELECT to_char(date_trunc('day', created_at), 'YYYY-MM-DD') AS day, COUNT(*) "
                           "FROM memories WHERE NOT is_archived AND created_at >= ") +
               NOW_UTC + " - make_interval(hours => 24 * " + p.add(days) + "::integer) GROUP BY day ORDER BY day ASC";
    std::vector<DayCount> out;
    for (const auto& row : pg::exec(tx, sql, p)) out.push_back({row[0].c_str(), row[1].as<std::int64_t>()});
    return out;
  };
  co_return co_await with_connection(std::move(job));
}

// ---- projects ----

std::unique_ptr<StoreSequence<ProjectRecord>> PostgresMemoryStore::iter_projects(ExportScope scope) {
  Conditions c;
  if (scope.project_filter && !scope.project_filter->empty()) {
    add_project_filter(c, "id", *scope.project_filter);
  }
  return loaded_sequence<ProjectRecord>(*this, [c = std::move(c)](pqxx::connection& connection) {
    pqxx::nontransaction tx(connection);
    std::vector<ProjectRecord> out;
    for (const auto& row :
         pg::exec(tx, "SELECT " + PROJECT_COLUMNS + " FROM projects" + c.where() + " ORDER BY created_at ASC, id ASC",
                  c.params)) {
      out.push_back(to_project(row));
    }
    return out;
  });
}

Task<void> PostgresMemoryStore::upsert_project(ProjectRecord project) {
  auto job = [project = std::move(project)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    auto sql = "INSERT INTO projects (id, name, path) VALUES (" + p.add(project.id) + "::uuid, " + p.add(project.name) +
               ", " + p.add(project.path) +
               ") ON CONFLICT (id) DO UPDATE SET name = excluded.name, path = excluded.path";
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

Task<ProjectRef> PostgresMemoryStore::resolve_project_id(std::optional<std::string> name) {
  if (!name || name->empty()) co_return ProjectRef{std::string(DEFAULT_PROJECT_ID), "default"};
  // Reads the file system: off the event loop.
  auto canonicalise = [naming = naming_, raw = std::move(*name)] { return naming(raw); };
  auto canonical = co_await run_blocking(std::move(canonicalise));
  auto job = [canonical = std::move(canonical)](pqxx::connection& c) {
    pqxx::work tx(c);
    Params p;
    auto found = pg::exec(tx, "SELECT id::text, name FROM projects WHERE name = " + p.add(canonical), p);
    ProjectRef ref;
    if (!found.empty()) {
      ref = ProjectRef{found[0][0].c_str(), found[0][1].as<std::string>()};
    } else {
      // A concurrent insert of the same name makes the conflict rule return that row.
      Params insert;
      auto row = pg::exec(tx,
                          "INSERT INTO projects (name) VALUES (" + insert.add(canonical) +
                              ") ON CONFLICT (name) DO UPDATE SET name = excluded.name RETURNING id::text, name",
                          insert);
      ref = ProjectRef{row[0][0].c_str(), row[0][1].as<std::string>()};
    }
    tx.commit();
    return ref;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::optional<ProjectRecord>> PostgresMemoryStore::get_project(std::string id_or_name) {
  auto job = [key = std::move(id_or_name)](pqxx::connection& c) -> std::optional<ProjectRecord> {
    pqxx::nontransaction tx(c);
    pqxx::result rows;
    try {
      Params p;
      rows = pg::exec(tx, "SELECT " + PROJECT_COLUMNS + " FROM projects WHERE id = " + p.add(key) + "::uuid", p);
    } catch (const pqxx::data_exception&) {
      Params p;
      rows = pg::exec(tx, "SELECT " + PROJECT_COLUMNS + " FROM projects WHERE name = " + p.add(key), p);
    }
    if (rows.empty()) return std::nullopt;
    return to_project(rows[0]);
  };
  co_return co_await with_connection(std::move(job));
}

// ---- statistics and semantic-cache rows ----

Task<MneraStatsModel> PostgresMemoryStore::get_mnera_stats() {
  auto job = [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    auto scope = p.add(METRICS_SCOPE);
    auto sql = std::string("SELECT (SELECT COUNT(*) FROM memories), "
                           "(SELECT COUNT(*) FROM memories WHERE is_archived), "
                           "(SELECT COUNT(*) FROM semantic_cache WHERE expires_at > ") +
               NOW_UTC +
               "), "
               "(SELECT COALESCE(SUM(hit_count), 0) FROM semantic_cache WHERE expires_at > " +
               NOW_UTC +
               "), "
               "(SELECT COALESCE(SUM(hit_count), 0) FROM cache_metrics WHERE scope = " +
               scope +
               "), "
               "(SELECT COALESCE(SUM(miss_count), 0) FROM cache_metrics WHERE scope = " +
               scope +
               "), "
               "(SELECT COUNT(*) FROM projects), "
               "(SELECT COUNT(*) FROM agents WHERE last_seen > " +
               ACTIVE_AGENT_CUTOFF + ")";
    auto row = pg::exec(tx, sql, p)[0];
    MneraStatsModel stats;
    stats.memory_count = row[0].as<std::int64_t>();
    stats.archived_memory_count = row[1].as<std::int64_t>();
    stats.cache_entry_count = row[2].as<std::int64_t>();
    auto entry_hits = row[3].as<std::int64_t>();
    auto hits = row[4].as<std::int64_t>();
    auto misses = row[5].as<std::int64_t>();
    if (hits + misses > 0) {
      stats.cache_hit_rate = hit_rate(hits, misses);
    } else if (stats.cache_entry_count + entry_hits > 0) {
      stats.cache_hit_rate = hit_rate(entry_hits, stats.cache_entry_count);
    }
    stats.project_count = row[6].as<std::int64_t>();
    stats.agent_count = row[7].as<std::int64_t>();
    return stats;
  };
  co_return co_await with_connection(std::move(job));
}

Task<CacheStatsResponse> PostgresMemoryStore::get_cache_stats() {
  auto job = [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    CacheStatsResponse stats;
    auto live = pg::exec(tx, "SELECT COUNT(*), " + pg::time_text("MIN(created_at)") + ", " +
                                 pg::time_text("MAX(created_at)") + " FROM semantic_cache WHERE expires_at > " +
                                 NOW_UTC)[0];
    stats.total_entries = live[0].as<std::int64_t>();
    stats.oldest_entry_at = pg::opt_wire_time(live[1]);
    stats.newest_entry_at = pg::opt_wire_time(live[2]);
    Params p;
    auto counters =
        pg::exec(tx, "SELECT hit_count, miss_count FROM cache_metrics WHERE scope = " + p.add(METRICS_SCOPE), p);
    if (!counters.empty()) {
      stats.hit_count = counters[0][0].as<std::int64_t>();
      stats.miss_count = counters[0][1].as<std::int64_t>();
    }
    stats.hit_rate = hit_rate(stats.hit_count, stats.miss_count);
    return stats;
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::record_cache_lookup(bool hit, std::string happened_at) {
  Params p;
  auto sql = "INSERT INTO cache_metrics (scope, hit_count, miss_count, updated_at) VALUES (" + p.add(METRICS_SCOPE) +
             ", " + p.add(hit ? 1 : 0) + ", " + p.add(hit ? 0 : 1) + ", " + p.add(pg::utc_time(happened_at)) +
             "::timestamp) ON CONFLICT (scope) DO UPDATE SET hit_count = cache_metrics.hit_count + excluded.hit_count, "
             "miss_count = cache_metrics.miss_count + excluded.miss_count, updated_at = excluded.updated_at";
  auto job = [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

Task<std::vector<std::string>> PostgresMemoryStore::invalidate_recall_cache(std::optional<std::string>) {
  auto job = [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    auto rows = pg::exec(tx, "DELETE FROM semantic_cache WHERE model LIKE " + p.add(RECALL_MODEL_PATTERN) +
                                 " RETURNING id::text", p);
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row[0].c_str());
    return ids;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::string> PostgresMemoryStore::upsert_cache_entry(SemanticCacheEntry entry) {
  Params p;
  auto sql = "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, embedding_id, model, "
             "context_depth, hit_count, created_at, expires_at) VALUES (" +
             p.add(entry.id) + "::uuid, " + p.add(entry.query_hash) + ", " + p.add(entry.query_text) + ", " +
             p.add(entry.response_text) + ", " + p.add(entry.embedding_id) + ", " + p.add(entry.model) + ", " +
             p.add(entry.context_depth) + ", " + p.add(entry.hit_count) + ", " + p.add(pg::utc_time(entry.created_at)) +
             "::timestamp, " + p.add(pg::utc_time(entry.expires_at)) +
             "::timestamp) ON CONFLICT (query_hash) DO UPDATE SET query_text = excluded.query_text, "
             "response_text = excluded.response_text, embedding_id = excluded.embedding_id, model = excluded.model, "
             "context_depth = excluded.context_depth, expires_at = excluded.expires_at RETURNING id::text";
  auto job = [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return std::string(pg::exec(tx, sql, p)[0][0].c_str());
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::optional<SemanticCacheEntry>> PostgresMemoryStore::fetch_cache_entry(std::string entry_id) {
  auto job = [entry_id = std::move(entry_id)](pqxx::connection& c) -> std::optional<SemanticCacheEntry> {
    pqxx::nontransaction tx(c);
    Params p;
    auto rows = pg::exec(tx, "SELECT " + CACHE_COLUMNS + " FROM semantic_cache WHERE id = " + p.add(entry_id) + "::uuid",
                         p);
    if (rows.empty()) return std::nullopt;
    const auto& row = rows[0];
    return SemanticCacheEntry{row[0].c_str(),
                              row[1].as<std::string>(),
                              row[2].as<std::string>(),
                              row[3].as<std::string>(),
                              pg::opt_text(row[4]),
                              row[5].as<std::string>(),
                              row[6].as<std::int64_t>(),
                              row[7].as<std::int64_t>(),
                              pg::wire_time(row[8]),
                              pg::wire_time(row[9])};
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::increment_cache_hit_count(std::string entry_id) {
  auto job = [entry_id = std::move(entry_id)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    pg::exec(tx, "UPDATE semantic_cache SET hit_count = hit_count + 1 WHERE id = " + p.add(entry_id) + "::uuid", p);
  };
  co_await with_connection(std::move(job));
}

// ---- shares and agents ----

Task<void> PostgresMemoryStore::create_memory_shares(std::string memory_id, std::string source_agent,
                                                     std::vector<std::string> target_agent_ids) {
  if (target_agent_ids.empty()) co_return;
  auto job = [memory_id = std::move(memory_id), source_agent = std::move(source_agent),
              targets = std::move(target_agent_ids)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& target : targets) {
      Params p;
      auto sql = "INSERT INTO memory_shares (memory_id, source_agent_id, target_agent_id) VALUES (" +
                 p.add(memory_id) + "::uuid, " + p.add(source_agent) + ", " + p.add(target) + ")";
      pg::exec(tx, sql, p);
    }
  };
  co_await with_connection(std::move(job));
}

Task<std::vector<PendingShare>> PostgresMemoryStore::fetch_pending_shares(std::string agent_id) {
  auto job = [agent_id = std::move(agent_id)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    auto sql = "SELECT s.id::text, " + memory_columns("m.") +
               " FROM memory_shares s JOIN memories m ON m.id = s.memory_id WHERE s.target_agent_id = " +
               p.add(agent_id) + " AND s.acknowledged_at IS NULL ORDER BY s.shared_at ASC";
    std::vector<PendingShare> out;
    for (const auto& row : pg::exec(tx, sql, p)) out.push_back({row[0].c_str(), to_memory(row, 1)});
    return out;
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::acknowledge_shares(std::vector<std::string> share_ids) {
  if (share_ids.empty()) co_return;
  auto job = [share_ids = std::move(share_ids)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    pg::exec(tx,
             "UPDATE memory_shares SET acknowledged_at = now() WHERE id = ANY(" + p.add_array(share_ids) + "::uuid[])",
             p);
  };
  co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::upsert_agent(AgentHeartbeatRequest request) {
  auto job = [request = std::move(request)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    Params p;
    auto sql = "INSERT INTO agents (id, agent_type, display_name, last_seen) VALUES (" + p.add(uuid5_dns(request.id)) +
               "::uuid, " + p.add(request.agent_type) + ", " + p.add(request.display_name) + ", " + NOW_UTC +
               ") ON CONFLICT (id) DO UPDATE SET agent_type = excluded.agent_type, "
               "display_name = excluded.display_name, last_seen = excluded.last_seen";
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

Task<std::vector<AgentRegistrationModel>> PostgresMemoryStore::list_active_agents() {
  auto job = [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    auto sql = "SELECT id::text, agent_type, display_name, " + pg::time_text("last_seen") +
               " FROM agents WHERE last_seen > " + ACTIVE_AGENT_CUTOFF + " ORDER BY last_seen DESC";
    std::vector<AgentRegistrationModel> out;
    for (const auto& row : pg::exec(tx, sql)) {
      auto seen = pg::wire_time(row[3]);
      out.push_back({row[0].c_str(), row[1].as<std::string>(), row[2].as<std::string>(), std::nullopt, std::nullopt,
                     seen, seen, "active"});
    }
    return out;
  };
  co_return co_await with_connection(std::move(job));
}

// ---- audit runs ----

Task<void> PostgresMemoryStore::save_audit_run(AuditRunRecord run) {
  Params p;
  auto sql = "INSERT INTO audit_runs (id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at) "
             "VALUES (" +
             p.add(run.id) + "::uuid, " + p.add(run.scope) + ", " + p.add(run.project_id) + "::uuid, " +
             p.add(json_text(run.findings)) + "::jsonb, " + p.add(run.memories_analyzed) + ", " +
             p.add(run.suppressed_count) + ", " + p.add(pg::utc_time(run.run_at)) + "::timestamp)";
  auto job = [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

Task<std::optional<AuditRunRecord>> PostgresMemoryStore::get_audit_run(std::string run_id) {
  auto job = [run_id = std::move(run_id)](pqxx::connection& c) -> std::optional<AuditRunRecord> {
    pqxx::nontransaction tx(c);
    Params p;
    auto rows = pg::exec(tx, "SELECT " + AUDIT_COLUMNS + " FROM audit_runs WHERE id = " + p.add(run_id) + "::uuid", p);
    if (rows.empty()) return std::nullopt;
    return to_audit_run(rows[0]);
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<AuditHistoryEntry>> PostgresMemoryStore::get_audit_history(std::optional<std::string> scope,
                                                                            std::optional<std::string> project_id,
                                                                            int limit) {
  Conditions c;
  if (scope && !scope->empty()) c.add("scope = " + c.params.add(*scope));
  if (project_id && !project_id->empty()) c.add("project_id = " + c.params.add(*project_id) + "::uuid");
  auto job = [c = std::move(c), limit](pqxx::connection& connection) mutable {
    pqxx::nontransaction tx(connection);
    auto sql = "SELECT " + AUDIT_COLUMNS + " FROM audit_runs" + c.where() + " ORDER BY run_at DESC LIMIT " +
               c.params.add(limit);
    std::vector<AuditHistoryEntry> out;
    for (const auto& row : pg::exec(tx, sql, c.params)) {
      auto run = to_audit_run(row);
      out.push_back(
          {run.id, run.scope, run.project_id, run.memories_analyzed, run.run_at, finding_counts(run.findings)});
    }
    return out;
  };
  co_return co_await with_connection(std::move(job));
}

std::unique_ptr<StoreSequence<AuditRunRecord>> PostgresMemoryStore::iter_audit_runs(ExportScope scope) {
  auto c = scope_conditions(scope, "project_id", "run_at");
  return loaded_sequence<AuditRunRecord>(*this, [c = std::move(c)](pqxx::connection& connection) {
    pqxx::nontransaction tx(connection);
    std::vector<AuditRunRecord> out;
    for (const auto& row :
         pg::exec(tx, "SELECT " + AUDIT_COLUMNS + " FROM audit_runs" + c.where() + " ORDER BY run_at ASC", c.params)) {
      out.push_back(to_audit_run(row));
    }
    return out;
  });
}

}  // namespace mnera
