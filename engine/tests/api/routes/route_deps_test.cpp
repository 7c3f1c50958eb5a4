// Route groups registered before start-up has provided their services answer 503 on the routes
// that need one, and never touch a missing service.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http/application.h"
#include "api/http/middleware.h"
#include "api/routes/routes.h"
#include "support/test_support.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;
using test::run_sync;

TEST(RouteDeps, RoutesWithoutTheirServicesAnswer503) {
  struct Case {
    std::function<void(Router&)> registration;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    ojson answer;
  };
  const ojson not_initialized = {{"detail", "runtime is not initialized"}};
  const Case cases[] = {
      {[](Router& r) { register_health_routes(r, {}); },
       "GET",
       "/ready",
       std::nullopt,
       {{"ready", false}, {"error", "runtime is not initialized"}}},
      {[](Router& r) { register_health_routes(r, {}); }, "GET", "/api/v1/status", std::nullopt, not_initialized},
      {[](Router& r) { register_session_routes(r, {}); }, "POST", "/api/v1/session/lease",
       R"({"project": "p", "session_id": "s"})", not_initialized},
      {[](Router& r) { register_session_routes(r, {}); }, "GET", "/api/v1/session/active?project=p", std::nullopt,
       not_initialized},
      {[](Router& r) { register_context_routes(r, {}); }, "GET", "/api/v1/project/p/context", std::nullopt,
       not_initialized},
      {[](Router& r) { register_artifact_routes(r, {}); }, "GET", "/api/v1/artifacts/expansion-stats", std::nullopt,
       not_initialized},
      {[](Router& r) { register_artifact_routes(r, {}); }, "POST", "/api/v1/artifacts/cleanup", std::nullopt,
       not_initialized},
      {[](Router& r) { register_transfer_routes(r, {}); }, "POST", "/api/v1/export", std::nullopt, not_initialized},
      {[](Router& r) { register_admin_routes(r, {}); }, "GET", "/api/v1/watcher/status", std::nullopt, not_initialized},
      {[](Router& r) { register_admin_routes(r, {}); }, "POST", "/api/v1/watcher/disable", std::nullopt,
       not_initialized},
      {[](Router& r) { register_admin_routes(r, {}); }, "POST", "/api/v1/maintenance/checkpoint", std::nullopt,
       not_initialized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Router router;
    c.registration(router);
    Application app(std::move(router),
                    AccessPolicy(std::nullopt, AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1"));
    Request request;
    request.method = c.method;
    request.set_target(c.target);
    if (c.body) {
      request.headers.set("Content-Type", "application/json");
      request.body = *c.body;
    }
    Response response = run_sync(app.handle(std::move(request)));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(ojson::parse(response.body), c.answer);
  }
}

}  // namespace
}  // namespace mnera
