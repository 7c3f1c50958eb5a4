// Live events of the routes, handed to the broadcaster of the WebSocket subscribers.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/routes/app_state.h"
#include "core/models.h"

namespace mnera {

class EventBroadcaster;

// Hands {"event_type", "timestamp": now, "payload"} to the broadcaster; when this returns the
// event is in every subscriber's queue. Nothing happens without a broadcaster.
void publish_live_event(const std::shared_ptr<EventBroadcaster>& broadcaster, std::string event_type,
                        nlohmann::ordered_json payload);
// The same through the broadcaster of the state.
void publish_live_event(AppState& state, std::string event_type, nlohmann::ordered_json payload);
// The live event that relays a handled bus event: {"event_type", "timestamp" (the event's own),
// "payload": the event's JSON form plus "subject"}, its content redacted as the store keeps it.
nlohmann::ordered_json bus_live_event(const MneraEventModel& event, std::string_view subject);

}  // namespace mnera
