// Live events of the routes, handed to the broadcaster of the WebSocket subscribers.
#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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
// The events of routes that change memories, so that open views read them again:
//   memory_write {"id", "content_hash", "memory_type", "importance", "duplicate", "secrets_stripped"}
//     for one memory that went through the write path;
//   memory_archived {"memory_id"} and memory_deleted {"memory_id"}, one per memory, in order;
//   memories_imported {"source", "inserted", "skipped"} once per import that stored any memory
//     (an import may hold any number: one event for the batch keeps a subscriber's queue small).
void publish_memory_write(const std::shared_ptr<EventBroadcaster>& broadcaster, const StoredMemoryRecord& memory,
                          bool duplicate, bool secrets_stripped);
void publish_memories_archived(const std::shared_ptr<EventBroadcaster>& broadcaster,
                               const std::vector<std::string>& memory_ids);
void publish_memories_deleted(const std::shared_ptr<EventBroadcaster>& broadcaster,
                              const std::vector<std::string>& memory_ids);
void publish_memories_imported(const std::shared_ptr<EventBroadcaster>& broadcaster, std::string_view source,
                               std::int64_t inserted, std::int64_t skipped);
// The live event that relays a handled bus event: {"event_type", "timestamp" (the event's own),
// "payload": the event's JSON form plus "subject"}, its content redacted as the store keeps it.
nlohmann::ordered_json bus_live_event(const MneraEventModel& event, std::string_view subject);

}  // namespace mnera
