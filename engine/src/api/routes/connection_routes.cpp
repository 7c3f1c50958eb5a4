// GET /connections/manifest: the engine's fixed description of itself for its peers (no key
// needed, see middleware.h).
#include "api/routes/routes.h"
#include "core/engine_version.h"

namespace mnera {

namespace {

nlohmann::ordered_json engine_manifest() {
  nlohmann::ordered_json endpoints;
  endpoints["health"] = "/health";
  endpoints["ready"] = "/ready";
  endpoints["remember"] = "/api/v1/remember";
  endpoints["recall"] = "/api/v1/recall";
  endpoints["observe"] = "/api/v1/observe";
  endpoints["context"] = "/api/v1/context";
  endpoints["contextPack"] = "/api/v1/context-pack";
  endpoints["consolidate"] = "/api/v1/consolidate";
  endpoints["quarnelAnswerCandidates"] = "/api/v1/quarnel/answer-candidates";
  endpoints["quarnelPromptRewrite"] = "/api/v1/quarnel/prompt-rewrite";
  nlohmann::ordered_json manifest;
  manifest["apiVersion"] = "1.0";
  manifest["connectionId"] = "agent-mnera";
  manifest["pluginId"] = "agent-mnera";
  manifest["name"] = "Agent Mnera";
  manifest["version"] = ENGINE_VERSION;
  manifest["capabilities"] = {"memory", "recall", "observe", "context", "consolidate", "quarnel-integration"};
  manifest["endpoints"] = std::move(endpoints);
  return manifest;
}

}  // namespace

void register_connection_routes(Router& router) {
  router.get("/connections/manifest", [](Request&) -> Task<Response> { co_return Response::json(engine_manifest()); });
}

}  // namespace mnera
