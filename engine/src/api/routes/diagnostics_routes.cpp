// GET and PUT /api/v1/diagnostics-preferences: the user's crash-diagnostics opt-in, and the crash
// hook that reports errors escaping a route.
#include "api/routes/diagnostics_hook.h"
#include "api/routes/routes.h"
#include "sessions/diagnostics.h"

namespace mnera {

CrashHook diagnostics_crash_hook() {
  return [](const std::exception_ptr& error, const Request& request) {
    nlohmann::ordered_json context;
    context["component"] = DIAGNOSTICS_DEFAULT_COMPONENT;
    context["route"] = request.path;
    context["method"] = request.method;
    capture_diagnostics_exception(error, std::move(context));
  };
}

void register_diagnostics_routes(Router& router) {
  router.get("/api/v1/diagnostics-preferences", [](Request&) -> Task<Response> {
    auto read = [] { return read_diagnostics_preference(); };
    co_return Response::json(co_await run_blocking(std::move(read)));
  });
  // Only the JSON value true opts in; anything else (the text "true" included) stores false.
  router.put("/api/v1/diagnostics-preferences", [](Request& request) -> Task<Response> {
    const auto& body = request.body_json;
    auto member = body.find(DIAGNOSTICS_PREFERENCE_KEY);
    bool enabled = member != body.end() && member->is_boolean() && member->get<bool>();
    auto write = [enabled] { return write_diagnostics_preference(enabled); };
    co_return Response::json(co_await run_blocking(std::move(write)));
  });
}

}  // namespace mnera
