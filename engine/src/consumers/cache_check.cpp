#include "consumers/cache_check.h"

#include "common/ids.h"
#include "consumers/event_metadata.h"

namespace mnera {

CacheCheckConsumer::CacheCheckConsumer(std::shared_ptr<CacheService> cache_service, PublishEventFn publish,
                                       std::function<std::string()> generate_id)
    : cache_service_(std::move(cache_service)),
      publish_(std::move(publish)),
      generate_id_(generate_id ? std::move(generate_id) : std::function<std::string()>(uuid4)) {}

Task<CacheLookupResult> CacheCheckConsumer::process_event(MneraEventModel event) {
  const auto& metadata = event.metadata;
  CacheLookupResult result = co_await cache_service_->check(
      event.content, metadata_text(metadata, "model", "unknown"), metadata_int(metadata, "context_depth", 1),
      metadata_number(metadata, "threshold", 0.85), metadata_truthy(metadata, "bypass"));

  // The metric echoes `model` and `context_depth` as they were received.
  auto received = [&](const char* key, nlohmann::ordered_json fallback) {
    if (metadata.is_object()) {
      auto found = metadata.find(key);
      if (found != metadata.end()) return *found;
    }
    return fallback;
  };
  MneraEventModel metric;
  metric.id = generate_id_();
  metric.source = event.source;
  metric.event_type = "metric";
  metric.content = result.hit ? "cache hit" : "cache miss";
  metric.content_hash = event.content_hash;
  metric.token_count = 0;
  metric.timestamp = event.timestamp;
  metric.metadata = {{"cache_hit", result.hit},
                     {"model", received("model", nullptr)},
                     {"context_depth", received("context_depth", 1)},
                     {"entry_id", result.entry ? nlohmann::ordered_json(result.entry->id) : nullptr},
                     {"similarity", result.similarity ? nlohmann::ordered_json(*result.similarity) : nullptr},
                     {"source_event_id", event.id}};
  co_await publish_(std::string(SUBJECT_METRICS_CACHE), std::move(metric));
  co_return result;
}

}  // namespace mnera
