#include "consumers/event_project.h"

#include "common/ids.h"
#include "store/memory_store.h"
#include "store/store_records.h"

namespace mnera {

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

}  // namespace mnera
