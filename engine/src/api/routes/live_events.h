// Live events of the routes, handed to the broadcaster of the WebSocket subscribers.
#pragma once
#include <cstddef>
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
//   memory_archived {"memory_id"} and memory_deleted {"memory_id"}, one per memory, in order, for a
//     request that archived or deleted at most MAX_EVENTS_PER_CHANGE of them;
//   memories_changed {"change": "archived" | "deleted", "count"} once for a request that archived
//     or deleted more (one event keeps the event loop and each subscriber's queue small), and
//     {"change": "imported", "count", "skipped", "source"} once for an import that stored any.
inline constexpr std::size_t MAX_EVENTS_PER_CHANGE = 1000;
void publish_memory_write(const std::shared_ptr<EventBroadcaster>& broadcaster, const StoredMemoryRecord& memory,
                          bool duplicate, bool secrets_stripped);
void publish_memories_archived(const std::shared_ptr<EventBroadcaster>& broadcaster,
                               const std::vector<std::string>& memory_ids);
void publish_memories_deleted(const std::shared_ptr<EventBroadcaster>& broadcaster,
                              const std::vector<std::string>& memory_ids);
// `source` is "archive", "instruction_file" or "onboarding"; nothing is published when none was stored.
void publish_memories_imported(const std::shared_ptr<EventBroadcaster>& broadcaster, std::string_view source,
                               std::int64_t inserted, std::int64_t skipped);
// The live event that relays a handled bus event: {"event_type", "timestamp" (the event's own),
// "payload": the event's JSON form plus "subject"}, its content redacted as the store keeps it.
nlohmann::ordered_json bus_live_event(const MneraEventModel& event, std::string_view subject);

}  // namespace mnera
