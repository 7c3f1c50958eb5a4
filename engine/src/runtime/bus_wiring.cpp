/*
 * Subscribes three bus subjects to their consumers. Each handler does the consumer's work and then
 * broadcasts the handled event as a live event under that subject. Publishing and text generation
 * reach the consumers as lambdas that capture the runtime's bus and model client by shared_ptr, so
 * they outlive this coroutine. The consumers start one after another, extraction and memory writes
 * with an ordering rule each.
 */
#include "runtime/bus_wiring.h"

#include "api/http/event_broadcaster.h"
#include "api/routes/live_events.h"
#include "bus/bus.h"
#include "consumers/cache_check.h"
#include "consumers/event_project.h"
#include "consumers/extract.h"
#include "memory/memory_writer.h"
#include "model/tollvex_client.h"
#include "runtime/runtime_services.h"
#include "store/memory_store.h"

namespace mnera {

Task<void> start_bus_consumers(std::shared_ptr<RuntimeServices> runtime,
                               std::shared_ptr<EventBroadcaster> broadcaster) {
  auto bus = runtime->event_bus;
  PublishEventFn publish = [bus](std::string subject, MneraEventModel event) {
    return bus->publish_event(std::move(subject), std::move(event));
  };
  auto client = runtime->ollama_client;
  GenerateTextFn generate = [client](std::string model, std::string prompt, std::optional<std::string> system,
                                     std::optional<std::string> format) {
    return client->generate(std::move(model), std::move(prompt), std::move(system), std::move(format));
  };
  auto extract = std::make_shared<ExtractConsumer>(ConversationExtractor(generate, runtime->settings), publish);
  auto cache_check = std::make_shared<CacheCheckConsumer>(runtime->cache_service, publish);
  auto ingest_consumer = runtime->ingest_consumer;

  // The live event goes out only after the handler returns, so a handler that throws broadcasts
  // nothing; the handler gets a copy, leaving the event whole for the broadcast.
  auto relayed = [broadcaster](std::string subject, std::function<Task<void>(MneraEventModel)> handler) {
    return [broadcaster, subject, handler](MneraEventModel event) -> Task<void> {
      co_await handler(event);
      broadcaster->publish(bus_live_event(event, subject));
    };
  };
  // Callbacks are named before they are awaited (g++ 12 destroys a lambda temporary inside
  // co_await twice).
  EventCallback on_extract = relayed("mnera.process.extract", [extract](MneraEventModel e) -> Task<void> {
    co_await extract->process_event(std::move(e));
  });
  // The server-mode store keeps projects by id: a project name on the bus is resolved first.
  std::shared_ptr<MemoryStore> project_store;
  // In embedded mode project_store stays null: names are not resolved, and memory_write_order gets
  // no store.
  if (!runtime->settings->is_embedded()) project_store = runtime->memory_store;
  EventCallback on_write =
      relayed("mnera.memory.write", [ingest_consumer, project_store](MneraEventModel e) -> Task<void> {
        if (project_store) e = co_await with_project_id(*project_store, std::move(e));
        co_await ingest_consumer->apply_bus_event(std::move(e));
      });
  EventCallback on_cache = relayed("mnera.process.cache", [cache_check](MneraEventModel e) -> Task<void> {
    co_await cache_check->process_event(std::move(e));
  });
  // Named strings, moved into the awaited calls below.
  std::string extract_subject = "mnera.process.extract", extract_durable = "mnera-engine-extract";
  std::string write_subject = "mnera.memory.write", write_durable = "mnera-engine-ingest";
  std::string cache_subject = "mnera.process.cache", cache_durable = "mnera-engine-cache";
  // Events of one project keep the order of the stream where one can change what another finds.
  co_await bus->start_pull_consumer(std::move(extract_subject), std::move(extract_durable), std::move(on_extract),
                                    conversation_order());
  EventEmbeddingFn embedding = [ingest_consumer](MneraEventModel e) {
    return ingest_consumer->event_embedding(std::move(e));
  };
  // The memory-write order is built from the store, each event's embedding and the settings'
  // conflict similarity threshold.
  co_await bus->start_pull_consumer(
      std::move(write_subject), std::move(write_durable), std::move(on_write),
      memory_write_order(project_store, std::move(embedding), runtime->settings->conflict_similarity_threshold));
  // The cache subject gets no ordering argument.
  co_await bus->start_pull_consumer(std::move(cache_subject), std::move(cache_durable), std::move(on_cache));
}

}  // namespace mnera
