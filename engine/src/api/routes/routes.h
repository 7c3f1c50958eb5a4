// Every route group of the engine, registered on one router.
#pragma once
#include "api/routes/app_state.h"
#include "api/http/router.h"

namespace mnera {

void register_health_routes(Router& router, AppState& state);
void register_diagnostics_routes(Router& router, AppState& state);
void register_connection_routes(Router& router, AppState& state);
void register_session_routes(Router& router, AppState& state);
void register_memory_routes(Router& router, AppState& state);
void register_context_routes(Router& router, AppState& state);
void register_artifact_routes(Router& router, AppState& state);
void register_audit_routes(Router& router, AppState& state);
void register_transfer_routes(Router& router, AppState& state);
void register_import_routes(Router& router, AppState& state);
void register_corpus_routes(Router& router, AppState& state);
void register_execution_routes(Router& router, AppState& state);
void register_admin_routes(Router& router, AppState& state);
void register_docker_routes(Router& router, AppState& state);
void register_all_routes(Router& router, AppState& state);

}  // namespace mnera
