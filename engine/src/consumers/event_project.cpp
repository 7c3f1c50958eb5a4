#include "consumers/event_project.h"

#include <algorithm>

#include "common/ids.h"
#include "consumers/event_metadata.h"
#include "store/memory_store.h"
#include "store/store_records.h"

namespace mnera {

namespace {

// The metadata's project as given: absent, null, empty and "default" are all the default project.
std::string given_project(const MneraEventModel& event) {
  std::string project = metadata_text(event.metadata, "project", "");
  return project.empty() || project == "default" ? std::string(DEFAULT_PROJECT_ID) : project;
}

}  // namespace

Task<MneraEventModel> with_project_id(MemoryStore& store, MneraEventModel event) {
  if (!event.metadata.is_object()) co_return event;
  auto found = event.metadata.find("project");
  if (found != event.metadata.end() && !found->is_null() && !found->is_string()) co_return event;
  std::string project = found == event.metadata.end() || found->is_null() ? "" : found->get<std::string>();
  if (is_uuid(project)) co_return event;
  std::string id(DEFAULT_PROJECT_ID);
  if (!project.empty() && project != "default") id = (co_await store.resolve_project_id(project)).id;
  event.metadata["project"] = id;
  co_return event;
}

EventOrderFn memory_write_order(std::shared_ptr<MemoryStore> project_store, EventEmbeddingFn embed,
                                double similarity_threshold) {
  const double nearness = std::max(-1.0, 2 * similarity_threshold * similarity_threshold - 1);
  return [project_store, embed, nearness](MneraEventModel event) -> Task<OrderedEvent> {
    if (project_store) event = co_await with_project_id(*project_store, std::move(event));
    std::string project = given_project(event);
    if (auto id = canonical_uuid(project)) project = std::move(*id);
    OrderedEvent ordered;
    ordered.keys = {event.content_hash};
    ordered.near_group = project + "\n" + metadata_text(event.metadata, "memory_type", "");
    ordered.nearness = nearness;
    if (embed) {
      try {
        ordered.vector = co_await embed(event);
      } catch (const std::exception&) {
        // Without a vector the write waits for every earlier one of its group; the write itself
        // reports what fails.
      }
    }
    ordered.event = std::move(event);
    co_return ordered;
  };
}

EventOrderFn conversation_order() {
  return [](MneraEventModel event) -> Task<OrderedEvent> {
    std::vector<std::string> keys{"project\n" + given_project(event)};
    co_return OrderedEvent{std::move(event), std::move(keys)};
  };
}

}  // namespace mnera
