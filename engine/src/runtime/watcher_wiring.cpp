#include "runtime/watcher_wiring.h"

#include "bus/bus.h"
#include "runtime/runtime_services.h"

namespace mnera {

WatcherPublishFn watcher_bus_publisher(std::weak_ptr<RuntimeServices> runtime) {
  return [runtime](std::string subject, MneraEventModel event) -> Task<bool> {
    auto held = runtime.lock();
    auto bus = held ? held->event_bus : nullptr;
    if (!bus) co_return false;
    co_await bus->publish_event(std::move(subject), std::move(event));
    co_return true;
  };
}

Task<std::shared_ptr<WorkspaceWatcherService>> start_workspace_watcher(std::shared_ptr<RuntimeServices> runtime,
                                                                       asio::any_io_executor loop,
                                                                       std::vector<std::string> paths) {
  WorkspaceWatcherOptions options;
  options.watched_paths = std::move(paths);
  options.publish = watcher_bus_publisher(runtime);
  options.loop = std::move(loop);
  options.debounce_window_ms = runtime->settings->workspace_watcher_debounce_ms;
  auto watcher = std::make_shared<WorkspaceWatcherService>(std::move(options));
  co_await watcher->start();
  co_return watcher;
}

}  // namespace mnera
