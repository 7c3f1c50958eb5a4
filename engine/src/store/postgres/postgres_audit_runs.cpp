// PostgresMemoryStore: audit runs.
#include "store/postgres/postgres_store.h"

#include <pqxx/pqxx>

#include "common/json_text.h"
#include "store/postgres/pg_rows.h"
#include "store/postgres/pg_sql.h"

namespace mnera {
namespace pg {
namespace {

const std::string AUDIT_COLUMNS =
    "id::text, scope, project_id::text, findings::text, memories_analyzed, "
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

}  // namespace
}  // namespace pg

Task<void> PostgresMemoryStore::save_audit_run(AuditRunRecord run) {
  pg::Params p;
  auto sql =
      "INSERT INTO audit_runs (id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at) "
      "VALUES (" +
      p.add(run.id) + "::uuid, " + p.add(run.scope) + ", " + p.add(run.project_id) + "::uuid, " +
      p.add(json_text(run.findings)) + "::jsonb, " + p.add(run.memories_analyzed) + ", " + p.add(run.suppressed_count) +
      ", " + p.add(pg::utc_time(run.run_at)) + "::timestamp)";
  auto job = [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

Task<std::optional<AuditRunRecord>> PostgresMemoryStore::get_audit_run(std::string run_id) {
  auto job = [run_id = std::move(run_id)](pqxx::connection& c) -> std::optional<AuditRunRecord> {
    pqxx::nontransaction tx(c);
    pg::Params p;
    auto rows =
        pg::exec(tx, "SELECT " + pg::AUDIT_COLUMNS + " FROM audit_runs WHERE id = " + p.add(run_id) + "::uuid", p);
    if (rows.empty()) return std::nullopt;
    return pg::to_audit_run(rows[0]);
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<AuditHistoryEntry>> PostgresMemoryStore::get_audit_history(std::optional<std::string> scope,
                                                                            std::optional<std::string> project_id,
                                                                            int limit) {
  pg::Conditions c;
  if (scope && !scope->empty()) c.add("scope = " + c.params.add(*scope));
  if (project_id && !project_id->empty()) c.add("project_id = " + c.params.add(*project_id) + "::uuid");
  auto job = [c = std::move(c), limit](pqxx::connection& connection) mutable {
    pqxx::nontransaction tx(connection);
    auto sql = "SELECT " + pg::AUDIT_COLUMNS + " FROM audit_runs" + c.where() + " ORDER BY run_at DESC LIMIT " +
               c.params.add(limit);
    std::vector<AuditHistoryEntry> out;
    for (const auto& row : pg::exec(tx, sql, c.params)) {
      auto run = pg::to_audit_run(row);
      out.push_back(
          {run.id, run.scope, run.project_id, run.memories_analyzed, run.run_at, finding_counts(run.findings)});
    }
    return out;
  };
  co_return co_await with_connection(std::move(job));
}

std::unique_ptr<StoreSequence<AuditRunRecord>> PostgresMemoryStore::iter_audit_runs(ExportScope scope) {
  auto c = pg::scope_conditions(scope, "project_id", "run_at");
  return pg::loaded_sequence<AuditRunRecord>(*this, [c = std::move(c)](pqxx::connection& connection) {
    pqxx::nontransaction tx(connection);
    std::vector<AuditRunRecord> out;
    for (const auto& row : pg::exec(
             tx, "SELECT " + pg::AUDIT_COLUMNS + " FROM audit_runs" + c.where() + " ORDER BY run_at ASC", c.params)) {
      out.push_back(pg::to_audit_run(row));
    }
    return out;
  });
}

}  // namespace mnera
