// PostgresMemoryStore: projects, shares and agents.
#include "store/postgres/postgres_store.h"

#include <pqxx/pqxx>

#include "common/ids.h"
#include "store/postgres/pg_rows.h"
#include "store/postgres/pg_sql.h"

namespace mnera {
namespace pg {
namespace {

const std::string PROJECT_COLUMNS = "id::text, name, path, " + pg::time_text("created_at");

ProjectRecord to_project(const pqxx::row& row) {
  return ProjectRecord{row[0].c_str(), row[1].as<std::string>(), pg::opt_text(row[2]), pg::opt_wire_time(row[3])};
}

}  // namespace
}  // namespace pg

std::unique_ptr<StoreSequence<ProjectRecord>> PostgresMemoryStore::iter_projects(ExportScope scope) {
  pg::Conditions c;
  if (scope.project_filter && !scope.project_filter->empty()) {
    pg::add_project_filter(c, "id", *scope.project_filter);
  }
  return pg::loaded_sequence<ProjectRecord>(*this, [c = std::move(c)](pqxx::connection& connection) {
    pqxx::nontransaction tx(connection);
    std::vector<ProjectRecord> out;
    for (const auto& row : pg::exec(
             tx, "SELECT " + pg::PROJECT_COLUMNS + " FROM projects" + c.where() + " ORDER BY created_at ASC, id ASC",
             c.params)) {
      out.push_back(pg::to_project(row));
    }
    return out;
  });
}

Task<void> PostgresMemoryStore::upsert_project(ProjectRecord project) {
  auto job = [project = std::move(project)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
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
    pg::Params p;
    auto found = pg::exec(tx, "SELECT id::text, name FROM projects WHERE name = " + p.add(canonical), p);
    ProjectRef ref;
    if (!found.empty()) {
      ref = ProjectRef{found[0][0].c_str(), found[0][1].as<std::string>()};
    } else {
      // A concurrent insert of the same name makes the conflict rule return that row.
      pg::Params insert;
      auto row = pg::exec(tx,
                          "INSERT INTO projects (name) VALUES (" + insert.add(canonical) +
                              ") ON CONFLICT (name) DO UPDATE SET name = excluded.name RETURNING id::text, name",
                          insert);
      ref = ProjectRef{row[0][0].c_str(), row[0][1].as<std::string>()};
    }
    pg::commit(tx);
    return ref;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::optional<ProjectRecord>> PostgresMemoryStore::get_project(std::string id_or_name) {
  auto job = [key = std::move(id_or_name)](pqxx::connection& c) -> std::optional<ProjectRecord> {
    pqxx::nontransaction tx(c);
    pqxx::result rows;
    try {
      pg::Params p;
      rows = pg::exec(tx, "SELECT " + pg::PROJECT_COLUMNS + " FROM projects WHERE id = " + p.add(key) + "::uuid", p);
    } catch (const pqxx::data_exception&) {
      pg::Params p;
      rows = pg::exec(tx, "SELECT " + pg::PROJECT_COLUMNS + " FROM projects WHERE name = " + p.add(key), p);
    }
    if (rows.empty()) return std::nullopt;
    return pg::to_project(rows[0]);
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::create_memory_shares(std::string memory_id, std::string source_agent,
                                                     std::vector<std::string> target_agent_ids) {
  if (target_agent_ids.empty()) co_return;
  auto job = [memory_id = std::move(memory_id), source_agent = std::move(source_agent),
              targets = std::move(target_agent_ids)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    for (const auto& target : targets) {
      pg::Params p;
      auto sql = "INSERT INTO memory_shares (memory_id, source_agent_id, target_agent_id) VALUES (" + p.add(memory_id) +
                 "::uuid, " + p.add(source_agent) + ", " + p.add(target) + ")";
      pg::exec(tx, sql, p);
    }
  };
  co_await with_connection(std::move(job));
}

Task<std::vector<PendingShare>> PostgresMemoryStore::fetch_pending_shares_to_any(std::vector<std::string> agent_ids) {
  if (agent_ids.empty()) co_return std::vector<PendingShare>{};
  auto job = [agent_ids = std::move(agent_ids)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    // An agent named twice ranks where it is first named.
    const std::string ids = p.add_array(agent_ids) + "::text[]";
    auto sql = "SELECT s.id::text, " + pg::memory_columns("m.") +
               " FROM memory_shares s JOIN memories m ON m.id = s.memory_id WHERE s.target_agent_id = ANY(" + ids +
               ") AND s.acknowledged_at IS NULL ORDER BY array_position(" + ids +
               ", s.target_agent_id), "
               "s.shared_at ASC";
    std::vector<PendingShare> out;
    for (const auto& row : pg::exec(tx, sql, p)) out.push_back({row[0].c_str(), pg::to_memory(row, 1)});
    return out;
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::acknowledge_shares(std::vector<std::string> share_ids) {
  if (share_ids.empty()) co_return;
  auto job = [share_ids = std::move(share_ids)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    pg::exec(tx,
             "UPDATE memory_shares SET acknowledged_at = now() WHERE id = ANY(" + p.add_array(share_ids) + "::uuid[])",
             p);
  };
  co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::upsert_agent(AgentHeartbeatRequest request) {
  auto job = [request = std::move(request)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    auto sql = "INSERT INTO agents (id, agent_type, display_name, last_seen) VALUES (" + p.add(uuid5_dns(request.id)) +
               "::uuid, " + p.add(request.agent_type) + ", " + p.add(request.display_name) + ", " + pg::NOW_UTC +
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
               " FROM agents WHERE last_seen > " + pg::ACTIVE_AGENT_CUTOFF + " ORDER BY last_seen DESC";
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

}  // namespace mnera
