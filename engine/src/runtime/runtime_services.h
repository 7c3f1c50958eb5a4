// The engine's runtime: the container of every store and service of the process, its wiring at
// start-up, the status and readiness reports, and the order in which it is closed.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/async.h"
#include "core/config.h"
#include "core/engine_version.h"

namespace mnera {

class MemoryStore;
class VectorStore;
class MemoryCache;
class TollvexClient;
class CacheService;
class MemoryIngestConsumer;
class MemoryQueryService;
class RecallService;
class EventBus;
class WorkspaceWatcherService;
class SessionLeaseStore;

// One per process, built by build_runtime and kept in the application state.
struct RuntimeServices {
  std::shared_ptr<MneraEngineSettings> settings;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<MemoryStore> memory_store;
  std::shared_ptr<VectorStore> vector_store;
  std::shared_ptr<MemoryCache> cache_store;
  std::shared_ptr<TollvexClient> ollama_client;
  std::shared_ptr<CacheService> cache_service;
  std::shared_ptr<MemoryIngestConsumer> ingest_consumer;
  std::shared_ptr<MemoryQueryService> query_service;
  std::shared_ptr<RecallService> recall_service;               // the recall route's road: shares, cache, ranking
  std::shared_ptr<EventBus> event_bus;                         // null unless consumers are enabled
  std::shared_ptr<WorkspaceWatcherService> workspace_watcher;  // null until started
  std::shared_ptr<SessionLeaseStore> session_leases;
  std::function<std::string()> generate_id;  // a new UUID version 4 on every call

  // GET /api/v1/status: the services probed one after another, statistics and active agents.
  Task<nlohmann::ordered_json> status_service();
  // GET /ready: the status probes plus the embeddings checklist.
  Task<nlohmann::ordered_json> readiness();
};

// Reads the settings and wires the stores and services (nothing connects yet). `loop` is the
// event loop that the in-process bus delivers on.
std::shared_ptr<RuntimeServices> build_runtime(asio::any_io_executor loop);
// The same over settings that are already loaded (tests).
std::shared_ptr<RuntimeServices> build_runtime(asio::any_io_executor loop,
                                               std::shared_ptr<MneraEngineSettings> settings);
// Stops the watcher, closes the bus, the model client, then the memory store, vector store and
// memory cache.
Task<void> close_runtime(std::shared_ptr<RuntimeServices> runtime);

}  // namespace mnera
