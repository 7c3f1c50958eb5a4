// A small application with stand-in routes shaped like the engine's, for the HTTP layer tests.
#pragma once
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/http/application.h"
#include "api/http/request_validation.h"
#include "api/routes/resource_refs.h"
#include "common/errors.h"
#include "common/validation.h"

namespace mnera::test {

struct TestAppProbe {
  std::atomic<int> crash_reports{0};
  std::string last_crash_path;
};

inline Response ok_json(nlohmann::ordered_json body) { return Response::json(body); }

inline std::shared_ptr<Application> make_test_app(AccessPolicy policy, std::shared_ptr<TestAppProbe> probe = nullptr) {
  using ojson = nlohmann::ordered_json;
  Router r;
  r.get("/health", [](Request&) -> Task<Response> { co_return ok_json({{"status", "ok"}}); });
  r.get("/ready", [](Request&) -> Task<Response> { co_return ok_json({{"ready", true}}); });
  r.get("/connections/manifest", [](Request&) -> Task<Response> { co_return ok_json({{"peers", ojson::array()}}); });
  r.post("/api/v1/remember", [](Request& req) -> Task<Response> {
    ObjectReader reader(req.body_json, "RememberRequest");
    std::string content = reader.required_string("content", StringRule{.min_length = 1});
    std::string type = reader.string_or("memory_type", "fact");
    double importance = reader.float_or("importance", 0.5, NumberRule{.ge = 0.0, .le = 1.0});
    reader.finish();
    co_return ok_json({{"content", content}, {"memory_type", type}, {"importance", importance}});
  });
  r.get("/api/v1/memories/audit/{run_id}", [](Request& req) -> Task<Response> {
    co_return ok_json({{"route", "run"}, {"run_id", req.path_param("run_id")}});
  });
  r.get("/api/v1/memories/audit/history", [](Request&) -> Task<Response> {
    co_return ok_json({{"route", "history"}});
  });
  r.post("/api/v1/memories/audit/suppress", [](Request&) -> Task<Response> { co_return Response::empty(204); });
  r.get("/api/v1/artifacts/{artifact_id}", [](Request& req) -> Task<Response> {
    co_return ok_json({{"route", "artifact"}, {"artifact_id", req.path_param("artifact_id")}});
  });
  r.get("/api/v1/artifacts/expansion-stats", [](Request&) -> Task<Response> {
    co_return ok_json({{"route", "expansion-stats"}});
  });
  r.put("/api/v1/diagnostics-preferences", [](Request& req) -> Task<Response> { co_return ok_json(req.body_json); });
  r.get("/api/v1/diagnostics-preferences", [](Request&) -> Task<Response> { co_return ok_json({{"enabled", false}}); });
  r.post(
      "/api/v1/export",
      [](Request& req) -> Task<Response> {
        co_return ok_json({{"had_body", !req.body_json.is_null()}});
      },
      RouteOptions{BodyKind::OptionalJson});
  r.get("/api/v1/memories", [](Request& req) -> Task<Response> {
    RequestErrors errors;
    auto query = errors.read("query", [&] {
      ObjectReader reader(query_object(req, {"tags"}), "", InputMode::text);
      auto limit = reader.int_or("limit", 20, NumberRule{.ge = 1, .le = 50});
      auto tags = reader.string_list("tags");
      reader.finish();
      return std::make_pair(limit, tags);
    });
    errors.throw_if_any();
    co_return ok_json({{"limit", query->first}, {"tags", query->second}});
  });
  r.get("/api/v1/lookup", [](Request& req) -> Task<Response> {
    co_return ok_json({{"id", memory_id_from_uri(req.query_param("uri").value_or(""))}});
  });
  r.post(
      "/api/v1/upload",
      [](Request& req) -> Task<Response> {
        co_return ok_json({{"bytes", req.body.size()}});
      },
      RouteOptions{BodyKind::Raw, 1024});
  r.get("/api/v1/boom", [](Request&) -> Task<Response> {
    throw std::runtime_error("store exploded");
    co_return Response::empty(200);
  });
  r.get("/api/v1/missing", [](Request&) -> Task<Response> {
    throw HttpError(404, missing_detail("memory", "abc"));
    co_return Response::empty(200);
  });
  auto app = std::make_shared<Application>(std::move(r), std::move(policy));
  if (probe) {
    app->set_crash_hook([probe](const std::exception_ptr&, const Request& req) {
      probe->crash_reports++;
      probe->last_crash_path = req.path;
    });
  }
  return app;
}

inline AccessPolicy open_policy() {
  return AccessPolicy(std::nullopt, AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1");
}

}  // namespace mnera::test
