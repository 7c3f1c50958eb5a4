#include "consumers/event_project.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <unordered_map>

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

// Project names resolved lately by the order calls of one consumer: a batch names few projects, and
// each name is resolved once for all its events (the calls that ask while it is being resolved wait
// for that answer) instead of once per event. An answer serves for one second; touched on the
// event loop only.
class ResolvedNames {
 public:
  Task<MneraEventModel> with_project_id(MemoryStore& store, MneraEventModel event) {
    const auto* member = metadata_member(event.metadata, "project");
    if (!member || !member->is_string()) co_return co_await mnera::with_project_id(store, std::move(event));
    const std::string name = member->get<std::string>();
    if (name.empty() || name == "default" || is_uuid(name)) {
      co_return co_await mnera::with_project_id(store, std::move(event));
    }
    auto found = names_.find(name);
    if (found != names_.end() && found->second.id && std::chrono::steady_clock::now() - found->second.at < SERVES) {
      event.metadata["project"] = *found->second.id;
      co_return event;
    }
    if (found != names_.end() && !found->second.id) {
      // Being resolved: wait for that answer (the timer is cancelled when it comes).
      auto ready = found->second.ready;
      co_await ready->async_wait(asio::as_tuple(asio::use_awaitable));
      found = names_.find(name);
      if (found != names_.end() && found->second.id) {
        event.metadata["project"] = *found->second.id;
        co_return event;
      }
      co_return co_await mnera::with_project_id(store, std::move(event));  // that one failed
    }
    if (names_.size() >= MOST_NAMES) names_.clear();
    auto ready =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    names_[name] = Entry{std::nullopt, ready, {}};
    std::exception_ptr failure;
    try {
      event = co_await mnera::with_project_id(store, std::move(event));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      names_.erase(name);
    } else {
      names_[name] = Entry{metadata_text(event.metadata, "project", ""), ready, std::chrono::steady_clock::now()};
    }
    ready->cancel();
    if (failure) std::rethrow_exception(failure);
    co_return event;
  }

 private:
  static constexpr auto SERVES = std::chrono::seconds(1);
  static constexpr std::size_t MOST_NAMES = 1024;
  struct Entry {
    std::optional<std::string> id;  // unset while being resolved
    std::shared_ptr<asio::steady_timer> ready;
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<std::string, Entry> names_;
};

Task<MneraEventModel> resolved(std::shared_ptr<MemoryStore> project_store, std::shared_ptr<ResolvedNames> names,
                               MneraEventModel event) {
  if (project_store) co_return co_await names->with_project_id(*project_store, std::move(event));
  co_return event;
}

}  // namespace

EventOrderFn memory_write_order(std::shared_ptr<MemoryStore> project_store, EventEmbeddingFn embed,
                                double similarity_threshold) {
  using namespace asio::experimental::awaitable_operators;
  const double nearness = std::max(-1.0, 2 * similarity_threshold * similarity_threshold - 1);
  auto names = std::make_shared<ResolvedNames>();
  return [project_store, names, embed, nearness](MneraEventModel event) -> Task<OrderedEvent> {
    // The project and the embedding are asked for at once. Named first: see run_on in
    // common/async.h about temporaries inside co_await.
    Task<std::vector<float>> embedding = embedding_or_none(embed, event);
    Task<MneraEventModel> with_project = resolved(project_store, names, std::move(event));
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
