// GET /health (cheap liveness and configuration), GET /ready (deep readiness) and
// GET /api/v1/status (every service probed, statistics, active agents).
#include "api/routes/routes.h"
#include "common/errors.h"
#include "core/config.h"
#include "model/tollvex_client.h"
#include <spdlog/spdlog.h>

namespace mnera {

namespace {

// Settings read afresh for this request; the local-model service probed by a client of its own.
Task<Response> health(Request&) {
  auto settings = std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load());
  auto client = get_llm_client(settings);
  bool healthy = false;
  try {
    healthy = co_await client->health_check();
  } catch (const std::exception& e) {
    spdlog::debug("health check of the local-model service failed: {}", e.what());
  }
  co_await client->aclose();
  nlohmann::ordered_json body;
  body["status"] = healthy ? "ok" : "degraded";
  body["service"] = "mnera-engine";
  body["tollvex_healthy"] = healthy;
  body["extract_model"] = settings->extract_model;
  body["embed_model"] = settings->embed_model;
  body["consumers_enabled"] = settings->enable_consumers;
  body["cache_similarity_threshold"] = settings->cache_similarity_threshold;
  body["cache_ttl_seconds"] = settings->cache_ttl_seconds;
  body["conflict_similarity_threshold"] = settings->conflict_similarity_threshold;
  body["workspace_watcher_enabled"] = settings->workspace_watcher_enabled;
  body["workspace_watcher_paths"] = settings->workspace_watcher_paths();
  co_return Response::json(body);
}

}  // namespace

void register_health_routes(Router& router, const HealthRouteDeps& deps) {
  router.get("/health", health);
  router.get("/ready", [readiness = deps.readiness](Request&) -> Task<Response> {
    if (!readiness) co_return Response::json({{"ready", false}, {"error", "runtime is not initialized"}}, 503);
    nlohmann::ordered_json result;
    try {
      result = co_await readiness();
    } catch (const std::exception& e) {
      co_return Response::json({{"ready", false}, {"error", std::string("readiness check failed: ") + e.what()}}, 503);
    }
    int status = result["ready"].get<bool>() ? 200 : 503;
    co_return Response::json(result, status);
  });
  router.get("/api/v1/status", [status = deps.status](Request&) -> Task<Response> {
    if (!status) throw HttpError(503, "runtime is not initialized");
    co_return Response::json(co_await status());
  });
}

}  // namespace mnera
