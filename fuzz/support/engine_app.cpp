#include "support/engine_app.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The errors that the route of the request passes on as 500 by design: the archive import's
// refusals and the store's errors, and the onboarding import's refusal of a draft that is no
// valid memory draft (the drafts before it stay stored).
bool passed_on_by_design(const std::exception_ptr& error, const Request& request) {
  if (request.method != "POST") return false;
  try {
    std::rethrow_exception(error);
  } catch (const ArchiveError&) {
    return request.path == "/api/v1/import";
  } catch (const DbError&) {
    return request.path == "/api/v1/import";
  } catch (const std::runtime_error& e) {
    return request.path == "/api/v1/onboarding/import" &&
           std::string_view(e.what()).starts_with("invalid memory draft: ");
  } catch (...) {
    return false;
  }
}

bool acts_on_machine_folders(const Route& route) {
  return (route.method == "GET" && route.pattern == "/api/v1/onboarding/scan") ||
         (route.method == "POST" && route.pattern == "/api/v1/watcher/enable");
}

}  // namespace

std::shared_ptr<Application> fuzz_application(AppState& state) {
  Router all;
  register_all_routes(all, state);
  Router router;
  for (const Route& route : all.routes()) {
    Handler handler = route.handler;
    if (acts_on_machine_folders(route)) handler = [](Request&) -> Task<Response> { co_return Response::empty(204); };
    router.add(route.method, route.pattern, std::move(handler), route.options);
  }
  auto app = std::make_shared<Application>(std::move(router), AccessPolicy::from_environment("127.0.0.1"));
  app->set_crash_hook([](const std::exception_ptr& error, const Request& request) {
    if (passed_on_by_design(error, request)) return;
    finding("unhandled error answered 500 on " + request.method + " " + request.path + ": " + describe(error));
  });
  if (state.byte_budget) app->set_byte_budget(state.byte_budget);
  return app;
}

EngineApp& engine_app() {
  static EngineApp* engine = [] {
    isolate_environment();
    auto* made = new EngineApp;
    made->state.runtime = build_runtime(made->io.get_executor());
    made->state.settings = made->state.runtime->settings;
    made->state.broadcaster = std::make_shared<EventBroadcaster>();
    made->app = fuzz_application(made->state);
    return made;
  }();
  return *engine;
}

}  // namespace mnera::fuzz
