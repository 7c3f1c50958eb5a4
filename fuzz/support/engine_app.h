// The engine's HTTP application with every route, over a fresh embedded store in the scratch
// folder (see isolate_environment: the model service and Docker are out of reach), made once per
// process and served by its own event loop. An error that escapes a route to the bare 500 answer
// is a finding, unless the route is meant to pass it on that way: the archive import passes on its
// refusals (ArchiveError) and the store's errors (DbError: a line whose id another memory holds).
#pragma once
#include <memory>

#include <boost/asio/io_context.hpp>

#include "api/http/application.h"
#include "api/routes/app_state.h"

namespace mnera::fuzz {

struct EngineApp {
  asio::io_context io;  // run by the target's own thread (run_to_end)
  AppState state;
  std::shared_ptr<Application> app;
};

EngineApp& engine_app();

}  // namespace mnera::fuzz
