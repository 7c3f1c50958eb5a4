#include "api/memory_write.h"

#include "api/routes/rest.h"
#include "common/text.h"
#include "runtime/main.h"

namespace mnera {

MneraEventModel memory_write_event(const RuntimeServices& runtime, std::string source, std::string content,
                                   std::string content_hash, nlohmann::ordered_json metadata) {
  MneraEventModel event;
  event.id = runtime.generate_id();
  event.source = std::move(source);
  event.event_type = "memory_write";
  event.token_count = static_cast<std::int64_t>(split_whitespace(content).size());
  event.content = std::move(content);
  event.content_hash = std::move(content_hash);
  event.timestamp = route_timestamp();
  event.metadata = std::move(metadata);
  return event;
}

}  // namespace mnera
