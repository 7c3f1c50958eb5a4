// Answering semantic-cache questions that arrive on the event bus.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "bus/bus.h"
#include "common/async.h"
#include "core/models.h"
#include "recall_cache/semantic_cache.h"

namespace mnera {

// Looks the event's content up in the semantic cache and publishes the outcome as a "metric"
// event on "mnera.metrics.cache".
class CacheCheckConsumer {
 public:
  CacheCheckConsumer(std::shared_ptr<CacheService> cache_service, PublishEventFn publish,
                     std::function<std::string()> generate_id = {});

  // Metadata read: `model` (text, default "unknown"), `context_depth` (integer, default 1),
  // `threshold` (number, default 0.85), `bypass` (truthiness, default false). A value that cannot
  // be read as its type throws std::invalid_argument; cache and publish errors propagate.
  Task<CacheLookupResult> process_event(MneraEventModel event);

 private:
  const std::shared_ptr<CacheService> cache_service_;
  const PublishEventFn publish_;
  const std::function<std::string()> generate_id_;
};

}  // namespace mnera
