#include "support/engine_app.h"

#include <exception>
#include <string>

#include "api/http/event_broadcaster.h"
#include "api/http/middleware.h"
#include "common/db.h"
#include "runtime/route_wiring.h"
#include "runtime/runtime_services.h"
#include "support/fuzz_support.h"
#include "transfer/archive_error.h"

namespace mnera::fuzz {

namespace {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an error that is no std::exception";
  }
}

// The errors that the route of the request passes on as 500 by design.
bool passed_on_by_design(const std::exception_ptr& error, const Request& request) {
  if (request.path != "/api/v1/import") return false;
  try {
    std::rethrow_exception(error);
  } catch (const ArchiveError&) {
    return true;
  } catch (const DbError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

EngineApp& engine_app() {
  static EngineApp* engine = [] {
    isolate_environment();
    auto* made = new EngineApp;
    made->state.runtime = build_runtime(made->io.get_executor());
    made->state.settings = made->state.runtime->settings;
    made->state.broadcaster = std::make_shared<EventBroadcaster>();
    Router router;
    register_all_routes(router, made->state);
    made->app = std::make_shared<Application>(std::move(router), AccessPolicy::from_environment("127.0.0.1"));
    made->app->set_crash_hook([](const std::exception_ptr& error, const Request& request) {
      if (passed_on_by_design(error, request)) return;
      finding("unhandled error answered 500 on " + request.method + " " + request.path + ": " + describe(error));
    });
    return made;
  }();
  return *engine;
}

}  // namespace mnera::fuzz
