// The shared objects that start-up puts into the application before the first request. Route
// groups are registered with a small struct of the services they need (see routes.h), which
// start-up fills in from this state.
#pragma once
#include <atomic>
#include <memory>

#include "common/byte_budget.h"

namespace mnera {

struct MneraEngineSettings;
struct RuntimeServices;
class EventBroadcaster;

struct AppState {
  // The one settings object of the process (the same object as the runtime's settings).
  std::shared_ptr<MneraEngineSettings> settings;
  // The runtime container; null until start-up has built it.
  std::shared_ptr<RuntimeServices> runtime;
  // The live event broadcaster.
  std::shared_ptr<EventBroadcaster> broadcaster;
  // Set once the engine begins to stop: long blocking work (onboarding scans) looks at it and
  // ends early, so that shutdown does not wait for it. Shared with jobs that may outlive a request.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  // The bytes that requests in flight hold together (the server's bodies, what imports unpack);
  // null: unbounded.
  std::shared_ptr<ByteBudget> byte_budget;
};

}  // namespace mnera
