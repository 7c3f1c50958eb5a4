// SqliteMemoryStore: projects, shares and agents.
#include "store/sqlite/sqlite_store.h"

#include "common/ids.h"
#include "common/time_iso.h"
#include "store/sql_text.h"
#include "store/sqlite/sqlite_rows.h"

namespace mnera {
namespace sqlite {
namespace {

constexpr const char* PROJECT_COLUMNS = "id, name, path, created_at";

ProjectRecord to_project(const Stmt& st) {
  auto created = st.opt_text(3);
  return ProjectRecord{st.text(0), st.text(1), st.opt_text(2),
                       created && !created->empty() ? wire_time(created) : std::nullopt};
}

}  // namespace
}  // namespace sqlite

std::unique_ptr<StoreSequence<ProjectRecord>> SqliteMemoryStore::iter_projects(ExportScope scope) {
  sqlite::Conditions c;
  if (scope.project_filter) c.add_in("id", *scope.project_filter);
  return sqlite::loaded_sequence<ProjectRecord>(*worker_, [c = std::move(c)](Db& db) {
    auto st = db.prepare(std::string("SELECT ") + sqlite::PROJECT_COLUMNS + " FROM projects" + c.where() +
                         " ORDER BY created_at ASC, rowid ASC");
    c.bind(st);
    std::vector<ProjectRecord> out;
    while (st.step()) out.push_back(sqlite::to_project(st));
    return out;
  });
}

Task<void> SqliteMemoryStore::upsert_project(ProjectRecord project) {
  auto job = [project = std::move(project)](Db& db) {
    db.run(
        "INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, path = excluded.path",
        project.id, project.name, project.path, sqlite::now_stored());
  };
  co_await worker_->run(std::move(job));
}

Task<ProjectRef> SqliteMemoryStore::resolve_project_id(std::optional<std::string> name) {
  if (!name || name->empty()) co_return ProjectRef{std::string(DEFAULT_PROJECT_ID), "default"};
  auto job = [name = std::move(*name)](Db& db) {
    auto find = [&]() -> std::optional<ProjectRef> {
      auto st = db.prepare("SELECT id, name FROM projects WHERE name = ? ORDER BY rowid ASC LIMIT 1");
      st.bind(1, name);
      if (!st.step()) return std::nullopt;
      ProjectRef found{st.text(0), st.text(1)};
      st.reset();
      return found;
    };
    // A known project is only read: no write lock for the common case.
    if (auto known = find()) return *known;
    // Look-up again and insert in one write transaction: no other connection can add the name
    // between.
    return db.transaction([&] {
      if (auto known = find()) return *known;
      ProjectRef created{uuid4(), name};
      db.run("INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, NULL, ?)", created.id, created.name,
             sqlite::now_stored());
      return created;
    });
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::optional<ProjectRecord>> SqliteMemoryStore::get_project(std::string id_or_name) {
  auto job = [key = std::move(id_or_name)](Db& db) -> std::optional<ProjectRecord> {
    for (const char* condition : {" WHERE id = ?", " WHERE name = ? ORDER BY rowid ASC LIMIT 1"}) {
      auto st = db.prepare(std::string("SELECT ") + sqlite::PROJECT_COLUMNS + " FROM projects" + condition);
      st.bind(1, key);
      if (st.step()) return sqlite::to_project(st);
    }
    return std::nullopt;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::create_memory_shares(std::string memory_id, std::string source_agent,
                                                   std::vector<std::string> target_agent_ids) {
  if (target_agent_ids.empty()) co_return;
  auto job = [memory_id = std::move(memory_id), source_agent = std::move(source_agent),
              targets = std::move(target_agent_ids)](Db& db) {
    db.transaction([&] {
      auto st = db.prepare(
          "INSERT INTO memory_shares (id, memory_id, source_agent_id, target_agent_id, shared_at, acknowledged_at) "
          "VALUES (?, ?, ?, ?, ?, NULL)");
      for (const auto& target : targets) {
        st.bind_all(uuid4(), memory_id, source_agent, target, sqlite::now_stored());
        st.run();
      }
    });
  };
  co_await worker_->run(std::move(job));
}

Task<std::vector<PendingShare>> SqliteMemoryStore::fetch_pending_shares_to_any(std::vector<std::string> agent_ids) {
  if (agent_ids.empty()) co_return std::vector<PendingShare>{};
  auto job = [agent_ids = std::move(agent_ids)](Db& db) {
    // An agent named twice ranks where it is first named.
    std::string rank = "CASE s.target_agent_id";
    for (std::size_t i = 0; i < agent_ids.size(); ++i) rank += " WHEN ? THEN " + std::to_string(i);
    rank += " END";
    auto st = db.prepare("SELECT s.id, " + sqlite::memory_columns("m.") +
                         " FROM memory_shares s JOIN memories m ON m.id = s.memory_id "
                         "WHERE s.target_agent_id IN (" +
                         sql_placeholders(agent_ids.size()) + ") AND s.acknowledged_at IS NULL ORDER BY " + rank +
                         ", s.shared_at ASC, s.rowid ASC");
    int index = 1;
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& id : agent_ids) st.bind(index++, id);
    }
    std::vector<PendingShare> out;
    while (st.step()) out.push_back({st.text(0), sqlite::to_memory(st, 1)});
    return out;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::acknowledge_shares(std::vector<std::string> share_ids) {
  if (share_ids.empty()) co_return;
  auto job = [share_ids = std::move(share_ids)](Db& db) {
    sqlite::Conditions c;
    c.add_in("id", share_ids);
    auto st = db.prepare("UPDATE memory_shares SET acknowledged_at = ?" + c.where());
    st.bind(1, sqlite::now_stored());
    int index = 2;
    for (const auto& id : share_ids) st.bind(index++, id);
    st.run();
  };
  co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::upsert_agent(AgentHeartbeatRequest request) {
  auto job = [request = std::move(request)](Db& db) {
    db.run(
        "INSERT INTO agents (id, agent_type, display_name, last_seen) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET agent_type = excluded.agent_type, display_name = excluded.display_name, "
        "last_seen = excluded.last_seen",
        uuid5_dns(request.id), request.agent_type, request.display_name, sqlite::now_stored());
  };
  co_await worker_->run(std::move(job));
}

Task<std::vector<AgentRegistrationModel>> SqliteMemoryStore::list_active_agents() {
  auto job = [](Db& db) {
    auto st = db.prepare(
        "SELECT id, agent_type, display_name, last_seen FROM agents WHERE last_seen > ? ORDER BY last_seen DESC");
    st.bind(1, sqlite::active_agent_cutoff());
    std::vector<AgentRegistrationModel> out;
    while (st.step()) {
      auto seen = stored_to_wire(st.text(3));
      out.push_back({st.text(0), st.text(1), st.text(2), std::nullopt, std::nullopt, seen, seen, "active"});
    }
    return out;
  };
  co_return co_await worker_->run(std::move(job));
}

}  // namespace mnera
