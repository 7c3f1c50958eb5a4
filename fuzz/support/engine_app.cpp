#include "support/engine_app.h"

#include <exception>
#include <string>

#include "api/http/event_broadcaster.h"
#include "api/http/middleware.h"
#include "runtime/route_wiring.h"
#include "runtime/runtime_services.h"
#include "support/fuzz_support.h"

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
    made->app->set_crash_hook([made](const std::exception_ptr& error, const Request& request) {
      if (made->passes_on && made->passes_on(error, request)) return;
      finding("unhandled error answered 500 on " + request.method + " " + request.path + ": " + describe(error));
    });
    return made;
  }();
  return *engine;
}

}  // namespace mnera::fuzz
