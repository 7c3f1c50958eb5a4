// How the engine starts its workspace watcher: publishing through the runtime's bus, on the
// engine's event loop, with the debounce setting. Used by start-up and by the watcher routes.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/async.h"
#include "watcher/workspace_watcher.h"

namespace mnera {

struct RuntimeServices;

// Publishes on the runtime's bus and answers true; answers false and sends nothing without a bus.
WatcherPublishFn watcher_bus_publisher(std::weak_ptr<RuntimeServices> runtime);
// A new watcher over `paths`, started; check is_running() for whether any root could be watched.
Task<std::shared_ptr<WorkspaceWatcherService>> start_workspace_watcher(std::shared_ptr<RuntimeServices> runtime,
                                                                       asio::any_io_executor loop,
                                                                       std::vector<std::string> paths);

}  // namespace mnera
