#include "consumers/event_project.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

namespace {

// The event's embedding, or none when it cannot be had: the write then waits for every earlier one
// of its group, and reports the failure itself.
Task<std::vector<float>> embedding_or_none(EventEmbeddingFn embed, MneraEventModel event) {
  if (!embed) co_return std::vector<float>{};
  try {
    co_return co_await embed(std::move(event));
  } catch (const std::exception&) {
    co_return std::vector<float>{};
  }
}

Task<MneraEventModel> resolved(std::shared_ptr<MemoryStore> project_store, MneraEventModel event) {
  if (project_store) co_return co_await with_project_id(*project_store, std::move(event));
  co_return event;
}

}  // namespace

EventOrderFn memory_write_order(std::shared_ptr<MemoryStore> project_store, EventEmbeddingFn embed,
                                double similarity_threshold) {
  using namespace asio::experimental::awaitable_operators;
  const double nearness = std::max(-1.0, 2 * similarity_threshold * similarity_threshold - 1);
  return [project_store, embed, nearness](MneraEventModel event) -> Task<OrderedEvent> {
    // The project and the embedding are asked for at once. Named first: see run_on in
    // common/async.h about temporaries inside co_await.
    Task<std::vector<float>> embedding = embedding_or_none(embed, event);
    Task<MneraEventModel> with_project = resolved(project_store, std::move(event));
    auto [completed, vector] = co_await (std::move(with_project) && std::move(embedding));
    std::string project = given_project(completed);
    if (auto id = canonical_uuid(project)) project = std::move(*id);
    OrderedEvent ordered;
    ordered.keys = {completed.content_hash};
    ordered.near_group = project + "\n" + metadata_text(completed.metadata, "memory_type", "");
    ordered.nearness = nearness;
    ordered.vector = std::move(vector);
    ordered.event = std::move(completed);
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
