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
#include "corpus/recall_answers_drop.h"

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

// The runtime's reports; empty until start-up provides them.
struct HealthRouteDeps {
  std::function<Task<nlohmann::ordered_json>()> readiness;  // GET /ready
  std::function<Task<nlohmann::ordered_json>()> status;     // GET /api/v1/status
};

struct SessionRouteDeps {
  std::shared_ptr<SessionLeaseStore> session_leases;  // the leases taken, renewed, ended and asked about
  std::shared_ptr<EventBroadcaster> broadcaster;      // the session live events
};

struct ContextRouteDeps {
  std::shared_ptr<MemoryStore> memory_store;          // projects and active agents of the context answers
  std::shared_ptr<MemoryQueryService> query_service;  // the ranked recall of the context blocks
};

struct ArtifactRouteDeps {
  std::shared_ptr<MemoryStore> memory_store;      // the context artifacts and their quotas
  std::shared_ptr<EventBroadcaster> broadcaster;  // the artifact live events
};

struct TransferRouteDeps {
  std::shared_ptr<MneraEngineSettings> settings;  // the data folder, where an export spools its archive
  std::shared_ptr<MemoryStore> memory_store;      // what an export reads and an import writes
  std::shared_ptr<VectorStore> vector_store;      // the memories' vectors, exported and imported with them
  // What an import unpacks is held against it (null: unbounded).
  std::shared_ptr<ByteBudget> byte_budget;
  // Set once the engine begins to stop: imports and exports end between batches.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EventBroadcaster> broadcaster;  // "memories_changed" after an import that stored any
};

struct ImportRouteDeps {
  std::shared_ptr<MemoryStore> memory_store;    // the drafts' project, and where the drafts are stored
  std::shared_ptr<VectorStore> vector_store;    // the stored drafts' vectors
  std::shared_ptr<TollvexClient> model_client;  // embeds the stored drafts
  std::function<std::string()> generate_id;     // ids of the stored drafts
  // Set once the engine begins to stop: long scans end early.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EventBroadcaster> broadcaster;  // "memories_changed" after an import that stored any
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
  std::shared_ptr<MneraEngineSettings> settings;          // the cache-check route's similarity threshold
  std::shared_ptr<MemoryStore> memory_store;              // projects, memory reads and listings, shares, agents
  std::shared_ptr<VectorStore> vector_store;              // the archive mark of a forgotten memory's vector
  std::shared_ptr<TollvexClient> model_client;            // the embeddings check and the embed route
  std::shared_ptr<MemoryQueryService> query_service;      // search
  std::shared_ptr<CacheService> cache_service;            // the cache-check route's lookup
  std::shared_ptr<MemoryIngestConsumer> ingest_consumer;  // the memory writer: remember and observe
  std::shared_ptr<RecallService> recall_service;          // recall: shares, cached answers, ranking
  std::shared_ptr<EventBroadcaster> broadcaster;          // the memory and cache-check live events
};

struct ExecutionRouteDeps {
  std::shared_ptr<MemoryStore> memory_store;              // projects, and the stored execution memory
  std::shared_ptr<MemoryQueryService> query_service;      // the ranked recall of execution insights
  std::shared_ptr<MemoryIngestConsumer> ingest_consumer;  // the memory writer of execution memories
  std::shared_ptr<EventBroadcaster> broadcaster;          // "memory_write" for a stored report
};

// The audit routes build an audit service for every request, so that a run's model budget is its own.
struct AuditRouteDeps {
  std::shared_ptr<MneraEngineSettings> settings;  // the audit's model (CONTEXT_MODEL)
  std::shared_ptr<MemoryStore> memory_store;      // the memories audited, the audit runs, the suppressions
  std::shared_ptr<VectorStore> vector_store;      // the neighbours of the audited memories, merged vectors
  std::shared_ptr<TollvexClient> model_client;    // the audit's model calls and the merged memories' vectors
  DropRecallAnswersFn drop_recall_answers;        // handed to the audit service, for merges and applies
  std::shared_ptr<EventBroadcaster> broadcaster;  // "audit_complete" and "memory_archived" live events
};

// The corpus routes (pruning, batch archive and delete, reasoning) build their pruning and reasoning
// services for every request.
struct CorpusRouteDeps {
  std::shared_ptr<MneraEngineSettings> settings;          // the reasoning model (CONTEXT_MODEL)
  std::shared_ptr<MemoryStore> memory_store;              // the memories pruned and reasoned over
  std::shared_ptr<VectorStore> vector_store;              // the duplicate scan, archive marks, reasoning's vectors
  std::shared_ptr<TollvexClient> model_client;            // embeddings and the reasoning's model calls
  std::shared_ptr<MemoryIngestConsumer> ingest_consumer;  // the memory writer: batch archive and delete
  DropRecallAnswersFn drop_recall_answers;                // handed to the pruning service
  std::function<std::string()> generate_id;               // ids of the memories that reasoning stores
  std::shared_ptr<EventBroadcaster> broadcaster;  // memory_archived, memory_deleted, memories_changed, memory_write
};

struct AdminRouteDeps {
  std::shared_ptr<MneraEngineSettings> settings;  // the backend, the checkpoint's database, the watcher paths
  WatcherControl watcher;                         // empty functions until start-up provides them
};

void register_health_routes(Router& router, const HealthRouteDeps& deps);
void register_diagnostics_routes(Router& router);
void register_connection_routes(Router& router);
void register_session_routes(Router& router, const SessionRouteDeps& deps);
void register_memory_routes(Router& router, const MemoryRouteDeps& deps);
void register_context_routes(Router& router, const ContextRouteDeps& deps);
void register_artifact_routes(Router& router, const ArtifactRouteDeps& deps);
void register_audit_routes(Router& router, const AuditRouteDeps& deps);
void register_transfer_routes(Router& router, const TransferRouteDeps& deps);
void register_import_routes(Router& router, const ImportRouteDeps& deps);
void register_corpus_routes(Router& router, const CorpusRouteDeps& deps);
void register_execution_routes(Router& router, const ExecutionRouteDeps& deps);
void register_admin_routes(Router& router, const AdminRouteDeps& deps);
void register_docker_routes(Router& router);

}  // namespace mnera
