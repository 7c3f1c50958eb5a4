// Session leases over REST: take, renew and end a lease (each published as a live event), and ask
// whether a project has an active session.
#include "api/http/request_validation.h"
#include "api/routes/live_events.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/validation.h"
#include "sessions/session_leases.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

// The body of the lease, heartbeat and end routes.
struct SessionLeaseRequest {
  std::string project;
  std::string session_id;
  std::string agent_type;
  std::int64_t ttl_seconds = SESSION_LEASE_DEFAULT_TTL_SECONDS;

  static SessionLeaseRequest from_json(const ojson& body) {
    ObjectReader reader(body, "SessionLeaseRequest");
    SessionLeaseRequest request;
    request.project = reader.required_string("project");
    request.session_id = reader.required_string("session_id");
    request.agent_type = reader.string_or("agent_type", SESSION_LEASE_DEFAULT_AGENT_TYPE);
    request.ttl_seconds =
        reader.int_or("ttl_seconds", SESSION_LEASE_DEFAULT_TTL_SECONDS, NumberRule{.ge = 30, .le = 86400});
    reader.finish();
    return request;
  }
};

ojson payloads(const std::vector<SessionLease>& leases, Instant now) {
  ojson list = ojson::array();
  for (const auto& lease : leases) list.push_back(lease.to_payload(now));
  return list;
}

// Lease and heartbeat: take or renew, publish, answer the payload.
Handler take_lease(const SessionRouteDeps& deps, std::string event_type) {
  return [deps, event_type](Request& request) -> Task<Response> {
    auto body = SessionLeaseRequest::from_json(request.body_json);
    auto& store = required_service(deps.session_leases);
    auto lease = store.upsert(body.project, body.session_id, body.agent_type, body.ttl_seconds);
    auto payload = lease.to_payload(store.now());
    publish_live_event(deps.broadcaster, event_type, payload);
    co_return Response::json(payload);
  };
}

}  // namespace

void register_session_routes(Router& router, const SessionRouteDeps& deps) {
  router.post("/api/v1/session/lease", take_lease(deps, "session_lease"));
  router.post("/api/v1/session/heartbeat", take_lease(deps, "session_heartbeat"));

  router.post("/api/v1/session/end", [deps](Request& request) -> Task<Response> {
    auto body = SessionLeaseRequest::from_json(request.body_json);
    auto& store = required_service(deps.session_leases);
    auto lease = store.end(body.project, body.session_id);
    if (!lease) co_return Response::json(ojson{{"ended", false}, {"active", false}});
    auto payload = lease->to_payload(store.now());
    publish_live_event(deps.broadcaster, "session_end", payload);
    ojson answer;
    answer["ended"] = true;
    for (const auto& [key, value] : payload.items()) answer[key] = value;
    co_return Response::json(answer);
  });

  router.get("/api/v1/session/active", [deps](Request& request) -> Task<Response> {
    RequestErrors errors;
    auto query = errors.read("query", [&] {
      ObjectReader reader(query_object(request), "", InputMode::text);
      auto project = reader.required_string("project");
      auto quiet_seconds = reader.int_or("quiet_seconds", 0, NumberRule{.ge = 0, .le = 86400});
      reader.finish();
      return std::make_pair(std::move(project), quiet_seconds);
    });
    errors.throw_if_any();
    const auto& [project, quiet_seconds] = *query;
    auto& store = required_service(deps.session_leases);
    auto active = store.active_for_project(project);
    auto recently_ended = store.recently_ended_for_project(project, quiet_seconds);
    Instant now = store.now();
    ojson answer;
    answer["project"] = project;
    answer["active"] = !active.empty() || !recently_ended.empty();
    answer["quiet_seconds"] = quiet_seconds;
    answer["leases"] = payloads(active, now);
    answer["recently_ended"] = payloads(recently_ended, now);
    co_return Response::json(answer);
  });
}

}  // namespace mnera
