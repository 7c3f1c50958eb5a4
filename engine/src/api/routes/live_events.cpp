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

void publish_memory_write(const std::shared_ptr<EventBroadcaster>& broadcaster, const StoredMemoryRecord& memory,
                          bool duplicate, bool secrets_stripped) {
  publish_live_event(broadcaster, "memory_write",
                     {{"id", memory.id},
                      {"content_hash", memory.content_hash},
                      {"memory_type", memory.memory_type},
                      {"importance", memory.importance},
                      {"duplicate", duplicate},
                      {"secrets_stripped", secrets_stripped}});
}

namespace {

// One event per memory, or one for them all when there are too many to list.
void publish_each_or_count(const std::shared_ptr<EventBroadcaster>& broadcaster, const char* event_type,
                           const char* change, const std::vector<std::string>& memory_ids) {
  if (memory_ids.size() > MAX_EVENTS_PER_CHANGE) {
    publish_live_event(broadcaster, "memories_changed", {{"change", change}, {"count", memory_ids.size()}});
    return;
  }
  for (const auto& id : memory_ids) publish_live_event(broadcaster, event_type, {{"memory_id", id}});
}

}  // namespace

void publish_memories_archived(const std::shared_ptr<EventBroadcaster>& broadcaster,
                               const std::vector<std::string>& memory_ids) {
  publish_each_or_count(broadcaster, "memory_archived", "archived", memory_ids);
}

void publish_memories_deleted(const std::shared_ptr<EventBroadcaster>& broadcaster,
                              const std::vector<std::string>& memory_ids) {
  publish_each_or_count(broadcaster, "memory_deleted", "deleted", memory_ids);
}

void publish_memories_imported(const std::shared_ptr<EventBroadcaster>& broadcaster, std::string_view source,
                               std::int64_t inserted, std::int64_t skipped) {
  if (inserted <= 0) return;
  publish_live_event(
      broadcaster, "memories_changed",
      {{"change", "imported"}, {"count", inserted}, {"skipped", skipped}, {"source", std::string(source)}});
}

ojson bus_live_event(const MneraEventModel& event, std::string_view subject) {
  ojson payload = event.to_json();
  // Watchers see the text as it is stored: redacted, never the raw candidate.
  payload["content"] = redact_sensitive_content(event.content).first;
  payload["subject"] = std::string(subject);
  return make_live_event(event.event_type, event.timestamp, std::move(payload));
}

}  // namespace mnera
