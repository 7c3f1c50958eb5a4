#include "api/routes/live_events.h"

#include "api/http/event_broadcaster.h"
#include "api/routes/request_context.h"
#include "common/secrets.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

}  // namespace

void publish_live_event(const std::shared_ptr<EventBroadcaster>& broadcaster, std::string event_type, ojson payload) {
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
