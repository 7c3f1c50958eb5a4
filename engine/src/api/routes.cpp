#include "api/routes.h"

namespace mnera {

void register_all_routes(Router& router, AppState& state) {
  register_health_routes(router, state);
  register_diagnostics_routes(router, state);
  register_connection_routes(router, state);
  register_session_routes(router, state);
  register_memory_routes(router, state);
  register_context_routes(router, state);
  register_artifact_routes(router, state);
  register_audit_routes(router, state);
  register_transfer_routes(router, state);
  register_import_routes(router, state);
  register_corpus_routes(router, state);
  register_execution_routes(router, state);
  register_admin_routes(router, state);
  register_docker_routes(router, state);
}

}  // namespace mnera
