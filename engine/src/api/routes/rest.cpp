#include "api/routes/rest.h"

#include "api/http/event_broadcaster.h"
#include "common/errors.h"
#include "pipeline/secrets.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

ojson resource_detail(std::string code, std::string_view resource, std::string key, std::string_view value) {
  ojson d = ojson::object();
  d["code"] = std::move(code);
  d["resource"] = std::string(resource);
  d[std::move(key)] = std::string(value);
  return d;
}

std::string id_from_uri(std::string_view uri, std::string_view prefix, std::string_view resource) {
  if (uri.starts_with(prefix)) {
    std::string id = strip(uri.substr(prefix.size()));
    if (!id.empty()) return id;
  }
  throw HttpError(400, invalid_uri_detail(resource, uri));
}

// Python's str.rstrip(): strip() with a non-blank guard in front keeps the leading white space.
std::string rstrip(std::string_view text) { return strip("x" + std::string(text)).substr(1); }

}  // namespace

std::string memory_uri(std::string_view memory_id) { return std::string(MEMORY_URI_PREFIX) + std::string(memory_id); }
std::string artifact_uri(std::string_view artifact_id) {
  return std::string(ARTIFACT_URI_PREFIX) + std::string(artifact_id);
}
std::string project_uri(std::string_view project_id) {
  return std::string(PROJECT_URI_PREFIX) + std::string(project_id);
}

std::string memory_id_from_uri(std::string_view uri) { return id_from_uri(uri, MEMORY_URI_PREFIX, "memory"); }
std::string artifact_id_from_uri(std::string_view uri) {
  return id_from_uri(uri, ARTIFACT_URI_PREFIX, "artifact");
}

ojson invalid_uri_detail(std::string_view resource, std::string_view uri) {
  return resource_detail(std::string(resource) + "_uri_invalid", resource, std::string(resource) + "_uri", uri);
}
ojson forbidden_detail(std::string_view resource, std::string_view id) {
  return resource_detail(std::string(resource) + "_forbidden", resource, std::string(resource) + "_id", id);
}
ojson missing_detail(std::string_view resource, std::string_view id) {
  return resource_detail(std::string(resource) + "_missing", resource, std::string(resource) + "_id", id);
}

std::string canonicalize_artifact_content(std::string_view text) { return normalize_line_ends(text); }

std::string artifact_availability(std::string_view expires_at, Instant now) {
  return parse_iso(expires_at) <= now ? "expired" : "available";
}

std::string route_timestamp() { return format_offset(now_utc()); }

std::string route_timestamp_seconds() {
  return format_offset(std::chrono::floor<std::chrono::seconds>(now_utc()));
}

std::string caller_agent_id(const Request& request, std::string_view fallback) {
  return request.header("x-agent-id").value_or(std::string(fallback));
}

std::optional<std::string> caller_session_id(const Request& request) { return request.header("x-session-id"); }

ojson DeferredMemoryRef::to_json() const {
  ojson j = ojson::object();
  j["memory_uri"] = memory_uri;
  j["token_estimate"] = token_estimate;
  return j;
}

CharBudgetPlan plan_char_budget(const std::vector<std::size_t>& lengths, std::int64_t budget) {
  CharBudgetPlan plan;
  if (lengths.empty()) return plan;
  if (static_cast<std::int64_t>(lengths.front()) > budget) {
    plan.kept = 1;
    plan.cut_first = true;
    plan.truncated = true;
    return plan;
  }
  std::int64_t used = 0;
  while (plan.kept < lengths.size() && used + static_cast<std::int64_t>(lengths[plan.kept]) <= budget) {
    used += static_cast<std::int64_t>(lengths[plan.kept]);
    ++plan.kept;
  }
  plan.truncated = plan.kept < lengths.size();
  return plan;
}

std::string cut_to_budget(std::string_view content, std::int64_t budget) {
  if (budget <= 0) return {};
  return rstrip(cp_prefix(content, static_cast<std::size_t>(budget - 1))) + "\u2026";
}

void publish_live_event(const std::shared_ptr<EventBroadcaster>& broadcaster, std::string event_type,
                        ojson payload) {
  if (!broadcaster) return;
  broadcaster->publish(make_live_event(std::move(event_type), route_timestamp(), std::move(payload)));
}

void publish_live_event(AppState& state, std::string event_type, ojson payload) {
  publish_live_event(state.broadcaster, std::move(event_type), std::move(payload));
}

ojson bus_live_event(const MneraEventModel& event, std::string_view subject) {
  ojson payload = event.to_json();
  // Watchers see the text as it is stored: redacted, never the raw candidate.
  payload["content"] = redact_sensitive_content(event.content).first;
  payload["subject"] = std::string(subject);
  return make_live_event(event.event_type, event.timestamp, std::move(payload));
}

}  // namespace mnera
