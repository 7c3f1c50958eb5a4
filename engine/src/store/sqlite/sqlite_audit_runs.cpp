// SqliteMemoryStore: audit runs.
#include "store/sqlite/sqlite_store.h"

#include "common/json_text.h"
#include "common/time_iso.h"
#include "store/sqlite/sqlite_rows.h"

namespace mnera {
namespace sqlite {
namespace {

constexpr const char* AUDIT_COLUMNS = "id, scope, project_id, findings, memories_analyzed, suppressed_count, run_at";

AuditRunRecord to_audit_run(const Stmt& st) {
  AuditRunRecord run;
  run.id = st.text(0);
  run.scope = st.text(1);
  run.project_id = non_empty(st.opt_text(2));
  run.findings = nlohmann::ordered_json::parse(st.text(3));
  run.memories_analyzed = st.int64(4);
  run.suppressed_count = st.int64(5);
  run.run_at = stored_to_wire(st.text(6));
  return run;
}

}  // namespace
}  // namespace sqlite

Task<void> SqliteMemoryStore::save_audit_run(AuditRunRecord run) {
  auto run_at = sqlite::stored_time(run.run_at);
  auto findings = json_text(run.findings);
  auto job = [run = std::move(run), run_at = std::move(run_at), findings = std::move(findings)](Db& db) {
    db.run(std::string("INSERT INTO audit_runs (") + sqlite::AUDIT_COLUMNS + ") VALUES (?, ?, ?, ?, ?, ?, ?)", run.id,
           run.scope, run.project_id, findings, run.memories_analyzed, run.suppressed_count, run_at);
  };
  co_await worker_->run(std::move(job));
}

Task<std::optional<AuditRunRecord>> SqliteMemoryStore::get_audit_run(std::string run_id) {
  auto job = [run_id = std::move(run_id)](Db& db) -> std::optional<AuditRunRecord> {
    auto st = db.prepare(std::string("SELECT ") + sqlite::AUDIT_COLUMNS + " FROM audit_runs WHERE id = ?");
    st.bind(1, run_id);
    if (!st.step()) return std::nullopt;
    return sqlite::to_audit_run(st);
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<AuditHistoryEntry>> SqliteMemoryStore::get_audit_history(std::optional<std::string> scope,
                                                                          std::optional<std::string> project_id,
                                                                          int limit) {
  sqlite::Conditions c;
  if (scope && !scope->empty()) c.add("scope = ?", {*scope});
  if (project_id && !project_id->empty()) c.add("project_id = ?", {*project_id});
  auto job = [c = std::move(c), limit](Db& db) {
    auto st = db.prepare(std::string("SELECT ") + sqlite::AUDIT_COLUMNS + " FROM audit_runs" + c.where() +
                         " ORDER BY run_at DESC LIMIT ?");
    st.bind(c.bind(st), limit);
    std::vector<AuditHistoryEntry> out;
    while (st.step()) {
      auto run = sqlite::to_audit_run(st);
      out.push_back(
          {run.id, run.scope, run.project_id, run.memories_analyzed, run.run_at, finding_counts(run.findings)});
    }
    return out;
  };
  co_return co_await worker_->run(std::move(job));
}

std::unique_ptr<StoreSequence<AuditRunRecord>> SqliteMemoryStore::iter_audit_runs(ExportScope scope) {
  auto c = sqlite::scope_conditions(scope, "project_id", "run_at");
  return sqlite::loaded_sequence<AuditRunRecord>(*worker_, [c = std::move(c)](Db& db) {
    auto st = db.prepare(std::string("SELECT ") + sqlite::AUDIT_COLUMNS + " FROM audit_runs" + c.where() +
                         " ORDER BY run_at ASC");
    c.bind(st);
    std::vector<AuditRunRecord> out;
    while (st.step()) out.push_back(sqlite::to_audit_run(st));
    return out;
  });
}

}  // namespace mnera
