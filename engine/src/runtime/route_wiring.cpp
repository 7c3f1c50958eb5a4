#include "runtime/route_wiring.h"

#include <boost/asio/this_coro.hpp>

#include "api/routes/nul_text_guard.h"
#include "api/routes/routes.h"
#include "memory/memory_writer.h"
#include "runtime/runtime_services.h"
#include "runtime/watcher_wiring.h"

namespace mnera {

namespace {

// A new watcher on the event loop of the request that asks for it.
Task<std::shared_ptr<WorkspaceWatcherService>> start_watcher_on_this_loop(std::shared_ptr<RuntimeServices> runtime,
                                                                          std::vector<std::string> paths) {
  auto loop = co_await asio::this_coro::executor;
  co_return co_await start_workspace_watcher(std::move(runtime), std::move(loop), std::move(paths));
}

WatcherControl watcher_control(const std::shared_ptr<RuntimeServices>& runtime) {
  WatcherControl control;
  control.current = [runtime] { return runtime->workspace_watcher; };
  control.replace = [runtime](std::shared_ptr<WorkspaceWatcherService> watcher) {
    runtime->workspace_watcher = std::move(watcher);
  };
  control.start = [runtime](std::vector<std::string> paths) {
    return start_watcher_on_this_loop(runtime, std::move(paths));
  };
  return control;
}

}  // namespace

void register_all_routes(Router& router, AppState& state) {
  const std::shared_ptr<RuntimeServices>& runtime = state.runtime;
  Router routes;
  register_health_routes(routes, HealthRouteDeps{
                                     .readiness = [runtime] { return runtime->readiness(); },
                                     .status = [runtime] { return runtime->status_service(); },
                                 });
  register_diagnostics_routes(routes);
  register_connection_routes(routes);
  register_session_routes(routes, SessionRouteDeps{
                                      .session_leases = runtime->session_leases,
                                      .broadcaster = state.broadcaster,
                                  });
  register_memory_routes(routes, MemoryRouteDeps{
                                     .settings = runtime->settings,
                                     .memory_store = runtime->memory_store,
                                     .vector_store = runtime->vector_store,
                                     .model_client = runtime->ollama_client,
                                     .query_service = runtime->query_service,
                                     .cache_service = runtime->cache_service,
                                     .ingest_consumer = runtime->ingest_consumer,
                                     .recall_service = runtime->recall_service,
                                     .broadcaster = state.broadcaster,
                                 });
  register_context_routes(routes, ContextRouteDeps{
                                      .memory_store = runtime->memory_store,
                                      .query_service = runtime->query_service,
                                  });
  register_artifact_routes(routes, ArtifactRouteDeps{
                                       .memory_store = runtime->memory_store,
                                       .broadcaster = state.broadcaster,
                                   });
  auto ingest_consumer = runtime->ingest_consumer;
  const DropRecallAnswersFn drop_recall_answers = [ingest_consumer] { return ingest_consumer->drop_recall_answers(); };
  register_audit_routes(routes, AuditRouteDeps{
                                    .settings = runtime->settings,
                                    .memory_store = runtime->memory_store,
                                    .vector_store = runtime->vector_store,
                                    .model_client = runtime->ollama_client,
                                    .drop_recall_answers = drop_recall_answers,
                                    .broadcaster = state.broadcaster,
                                });
  register_transfer_routes(routes, TransferRouteDeps{
                                       .settings = runtime->settings,
                                       .memory_store = runtime->memory_store,
                                       .vector_store = runtime->vector_store,
                                       .byte_budget = state.byte_budget,
                                       .stopping = state.stopping,
                                       .broadcaster = state.broadcaster,
                                   });
  register_import_routes(routes, ImportRouteDeps{
                                     .memory_store = runtime->memory_store,
                                     .vector_store = runtime->vector_store,
                                     .model_client = runtime->ollama_client,
                                     .generate_id = runtime->generate_id,
                                     .stopping = state.stopping,
                                     .broadcaster = state.broadcaster,
                                 });
  register_corpus_routes(routes, CorpusRouteDeps{
                                     .settings = runtime->settings,
                                     .memory_store = runtime->memory_store,
                                     .vector_store = runtime->vector_store,
                                     .model_client = runtime->ollama_client,
                                     .ingest_consumer = runtime->ingest_consumer,
                                     .drop_recall_answers = drop_recall_answers,
                                     .generate_id = runtime->generate_id,
                                     .broadcaster = state.broadcaster,
                                 });
  register_execution_routes(routes, ExecutionRouteDeps{
                                        .memory_store = runtime->memory_store,
                                        .query_service = runtime->query_service,
                                        .ingest_consumer = runtime->ingest_consumer,
                                        .broadcaster = state.broadcaster,
                                    });
  register_admin_routes(routes, AdminRouteDeps{
                                    .settings = state.settings,
                                    .watcher = watcher_control(runtime),
                                });
  register_docker_routes(routes);
  add_refusing_nul_text(router, routes, runtime->memory_store);
}

}  // namespace mnera
