// The engine's HTTP application with every route, over a fresh embedded store in the scratch
// folder (see isolate_environment: the model service and Docker are out of reach), made once per
// process and served by its own event loop. An error that escapes a route to the bare 500 answer
// is a finding, unless the route is meant to pass it on that way: the archive import passes on its
// refusals (ArchiveError) and the store's errors (DbError: a line whose id another memory holds),
// the onboarding import a draft that is no valid memory draft.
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

// The engine's application over `state` (its runtime set) as the targets run it: every route,
// but those that act on this machine's own folders (the onboarding scan's roots, starting the
// workspace watcher) answer 204 without acting (their readers have targets of their own); an
// error that escapes a route to the bare 500 answer is a finding.
std::shared_ptr<Application> fuzz_application(AppState& state);

}  // namespace mnera::fuzz
