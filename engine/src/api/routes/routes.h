// Every route group of the engine. A group is registered with the few services it needs, in a
// small struct that start-up fills in; a service left null answers 503 "runtime is not
// initialized" on the routes that need it.
#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/http/router.h"
#include "api/routes/app_state.h"
#include "common/async.h"
#include "common/errors.h"

namespace mnera {

struct MneraEngineSettings;
class MemoryStore;
class VectorStore;
class TollvexClient;
class MemoryQueryService;
class SessionLeaseStore;
class WorkspaceWatcherService;
class EventBroadcaster;
class CacheService;
class MemoryIngestConsumer;
class RecallService;

// The service a route needs, or 503 while start-up has not provided it.
template <class T>
T& required_service(const std::shared_ptr<T>& service) {
  if (!service) throw HttpError(503, "runtime is not initialized");
  return *service;
}

struct HealthRouteDeps {
  // GET /ready and GET /api/v1/status: the runtime's reports; empty until start-up provides them.
  std::function<Task<nlohmann::ordered_json>()> readiness;
  std::function<Task<nlohmann::ordered_json>()> status;
};

struct SessionRouteDeps {
  std::shared_ptr<SessionLeaseStore> session_leases;
  std::shared_ptr<EventBroadcaster> broadcaster;
};

struct ContextRouteDeps {
  std::shared_ptr<MemoryStore> memory_store;
  std::shared_ptr<MemoryQueryService> query_service;
};

struct ArtifactRouteDeps {
  std::shared_ptr<MemoryStore> memory_store;
  std::shared_ptr<EventBroadcaster> broadcaster;
};

struct TransferRouteDeps {
  std::shared_ptr<MneraEngineSettings> settings;
  std::shared_ptr<MemoryStore> memory_store;
  std::shared_ptr<VectorStore> vector_store;
  // What an import unpacks is held against it (null: unbounded).
  std::shared_ptr<ByteBudget> byte_budget;
  // Set once the engine begins to stop: imports and exports end between batches.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

struct ImportRouteDeps {
  std::shared_ptr<MemoryStore> memory_store;
  std::shared_ptr<VectorStore> vector_store;
  std::shared_ptr<TollvexClient> model_client;
  std::function<std::string()> generate_id;
  // Set once the engine begins to stop: long scans end early.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

// The workspace watcher of the process, which the routes may start, stop and replace.
struct WatcherControl {
  // The watcher in force, or null.
  std::function<std::shared_ptr<WorkspaceWatcherService>()> current;
  // Puts `watcher` (or null) in force.
  std::function<void(std::shared_ptr<WorkspaceWatcherService>)> replace;
  // A new watcher over `paths`, started; check is_running() for whether any root could be watched.
  std::function<Task<std::shared_ptr<WorkspaceWatcherService>>(std::vector<std::string>)> start;
};

struct MemoryRouteDeps {
  std::shared_ptr<MneraEngineSettings> settings;
  std::shared_ptr<MemoryStore> memory_store;
  std::shared_ptr<VectorStore> vector_store;
  std::shared_ptr<TollvexClient> model_client;
  std::shared_ptr<MemoryQueryService> query_service;
  std::shared_ptr<CacheService> cache_service;
  std::shared_ptr<MemoryIngestConsumer> ingest_consumer;  // every memory write, and the drop of cached recall answers
  std::shared_ptr<RecallService> recall_service;
  std::shared_ptr<EventBroadcaster> broadcaster;
};

struct ExecutionRouteDeps {
  std::shared_ptr<MemoryStore> memory_store;
  std::shared_ptr<MemoryQueryService> query_service;
  std::shared_ptr<MemoryIngestConsumer> ingest_consumer;
};

// The audit and corpus groups build their upkeep services anew for every request.
struct UpkeepRouteDeps {
  std::shared_ptr<MneraEngineSettings> settings;
  std::shared_ptr<MemoryStore> memory_store;
  std::shared_ptr<VectorStore> vector_store;
  std::shared_ptr<TollvexClient> model_client;
  std::shared_ptr<MemoryIngestConsumer> ingest_consumer;
  std::shared_ptr<EventBroadcaster> broadcaster;
  std::function<std::string()> generate_id;
};

struct AdminRouteDeps {
  std::shared_ptr<MneraEngineSettings> settings;
  WatcherControl watcher;  // empty functions until start-up provides them
};

void register_health_routes(Router& router, const HealthRouteDeps& deps);
void register_diagnostics_routes(Router& router);
void register_connection_routes(Router& router);
void register_session_routes(Router& router, const SessionRouteDeps& deps);
void register_memory_routes(Router& router, const MemoryRouteDeps& deps);
void register_context_routes(Router& router, const ContextRouteDeps& deps);
void register_artifact_routes(Router& router, const ArtifactRouteDeps& deps);
void register_audit_routes(Router& router, const UpkeepRouteDeps& deps);
void register_transfer_routes(Router& router, const TransferRouteDeps& deps);
void register_import_routes(Router& router, const ImportRouteDeps& deps);
void register_corpus_routes(Router& router, const UpkeepRouteDeps& deps);
void register_execution_routes(Router& router, const ExecutionRouteDeps& deps);
void register_admin_routes(Router& router, const AdminRouteDeps& deps);
void register_docker_routes(Router& router);

// Every route of `routes` added to `router`, each refusing text that holds U+0000 when the memory
// store cannot keep it (null: nothing is refused).
void add_refusing_nul_text(Router& router, const Router& routes, std::shared_ptr<MemoryStore> memory_store);

}  // namespace mnera
