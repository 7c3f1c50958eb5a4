// How the engine's routes reach its services: each route group gets the few it needs, taken
// from the runtime container at start-up.
#pragma once
#include "api/http/router.h"
#include "api/routes/app_state.h"

namespace mnera {

// Registers every route group on `router`, each route refusing text with U+0000 when the
// memory store cannot keep it. `state.runtime` must be set.
void register_all_routes(Router& router, AppState& state);

}  // namespace mnera
