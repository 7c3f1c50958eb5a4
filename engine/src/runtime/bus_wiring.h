// How the engine subscribes its services to the event bus: the extraction and cache-check
// consumers and the memory writer, each handled event relayed to the WebSocket clients. Used by
// start-up when consumers are enabled.
#pragma once
#include <memory>

#include "common/async.h"

namespace mnera {

class EventBroadcaster;
struct RuntimeServices;

// Starts the three pull consumers on the runtime's bus (which must be set): "mnera.process.extract",
// "mnera.memory.write" (a project name resolved to its id first in server mode) and
// "mnera.process.cache".
Task<void> start_bus_consumers(std::shared_ptr<RuntimeServices> runtime, std::shared_ptr<EventBroadcaster> broadcaster);

}  // namespace mnera
