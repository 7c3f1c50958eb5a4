// The projects, shares and agents topic of the memory store. The rules every store topic keeps
// (times, ids, commits) are told in store/memory_store.h.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "core/models.h"
#include "store/store_records.h"
#include "store/store_sequence.h"

namespace mnera {

class ProjectShareStore {
 public:
  virtual ~ProjectShareStore() = default;

  // --- projects ---

  // Projects of the scope's filter, oldest first.
  virtual std::unique_ptr<StoreSequence<ProjectRecord>> iter_projects(ExportScope scope) = 0;
  // Inserts the project, or replaces name and path of the existing id (its created_at stays).
  virtual Task<void> upsert_project(ProjectRecord project) = 0;
  // No or empty name: DEFAULT_PROJECT_ID named "default", without a row. Otherwise the first
  // project of exactly that name, created when there is none (never twice).
  virtual Task<ProjectRef> resolve_project_id(std::optional<std::string> name) = 0;
  // The project with this id, else the first of this name; the default project has no row.
  virtual Task<std::optional<ProjectRecord>> get_project(std::string id_or_name) = 0;

  // --- shares and agents ---

  // One pending share per target, in the order given.
  virtual Task<void> create_memory_shares(std::string memory_id, std::string source_agent,
                                          std::vector<std::string> target_agent_ids) = 0;
  // Unacknowledged shares to any of these agents whose memory still exists, in one read: those
  // to the first agent oldest first, then those to the next, and so on; each share once.
  virtual Task<std::vector<PendingShare>> fetch_pending_shares_to_any(std::vector<std::string> agent_ids) = 0;
  // Unacknowledged shares to this agent whose memory still exists, oldest first.
  Task<std::vector<PendingShare>> fetch_pending_shares(std::string agent_id) {
    return fetch_pending_shares_to_any({std::move(agent_id)});
  }
  virtual Task<void> acknowledge_shares(std::vector<std::string> share_ids) = 0;
  // Records a heartbeat: the agent's row (keyed by uuid5 of its name) is seen now.
  virtual Task<void> upsert_agent(AgentHeartbeatRequest request) = 0;
  // Agents seen within the last 15 minutes, newest first.
  virtual Task<std::vector<AgentRegistrationModel>> list_active_agents() = 0;
};

}  // namespace mnera
