// The event bus of the engine's background work: named subjects carrying MneraEventModel
// records, and the in-process implementation used with the embedded backend.
#pragma once
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "core/models.h"

namespace mnera {

struct MneraEngineSettings;

// Subjects used by the engine.
inline constexpr std::string_view SUBJECT_PROCESS_EXTRACT = "mnera.process.extract";
inline constexpr std::string_view SUBJECT_MEMORY_WRITE = "mnera.memory.write";
inline constexpr std::string_view SUBJECT_PROCESS_CACHE = "mnera.process.cache";
inline constexpr std::string_view SUBJECT_MEMORY_CONFLICT = "mnera.memory.conflict";
inline constexpr std::string_view SUBJECT_METRICS_CACHE = "mnera.metrics.cache";
inline constexpr std::string_view SUBJECT_INGEST_FILEWATCHER = "mnera.ingest.filewatcher";
inline constexpr std::string_view SUBJECT_RECALL_REQUEST = "mnera.recall.request";

// Durable consumer names of the engine's three subscriptions.
inline constexpr std::string_view DURABLE_EXTRACT = "mnera-engine-extract";
inline constexpr std::string_view DURABLE_INGEST = "mnera-engine-ingest";
inline constexpr std::string_view DURABLE_CACHE = "mnera-engine-cache";

// A consumer of one subject; the event is the caller's copy and is only read.
using EventCallback = std::function<Task<void>(MneraEventModel)>;
// A publisher as the consumers take it: the bus's publish_event, bound.
using PublishEventFn = std::function<Task<void>(std::string subject, MneraEventModel event)>;

// An event as its consumer is to receive it, with what its callback reads or changes that the
// callback of another event could read or change too: its keys and, for what is found by
// nearness, a group and a vector. Two events of one group join when their vectors' cosine
// similarity is at least `nearness`, or when either has no vector.
struct OrderedEvent {
  MneraEventModel event;
  std::vector<std::string> keys;
  std::string near_group;  // empty: none
  std::vector<float> vector;
  double nearness = 1.0;
};
// How a consumer orders its events: it may complete the event (resolve a name, say) and names what
// joins it to others. Events that share a key, or join in their group, are handled one after
// another in the order of the stream; the others may be handled side by side. An error leaves the
// event unhandled (delivered again) and every later event of its batch waits for it.
using EventOrderFn = std::function<Task<OrderedEvent>(MneraEventModel)>;

class EventBus {
 public:
  virtual ~EventBus() = default;
  // Makes the bus usable; repeated calls are harmless.
  virtual Task<void> connect() = 0;
  // Stops all consumers and releases the bus.
  virtual Task<void> close() = 0;
  // Hands the event to every consumer of exactly that subject. Must run on the event loop.
  virtual Task<void> publish_event(std::string subject, MneraEventModel event) = 0;
  // Starts delivering the events of `subject` to `callback`. Without `order`, the events of one
  // content hash are the ones that keep their order.
  virtual Task<void> start_pull_consumer(std::string subject, std::string durable, EventCallback callback,
                                         EventOrderFn order = {}) = 0;
};

// Delivers events inside this process: each publish starts one task per subscribed callback on
// the event loop and returns without waiting. Delivery is at most once, only to callbacks
// subscribed at the time of publishing; a failing callback is logged and nothing is retried.
// Every member runs on the event loop; other threads hand their publications over with
// publish_from_thread.
class InProcessBus : public EventBus {
 public:
  // `loop` is the executor of the engine's event loop, on which deliveries run.
  explicit InProcessBus(asio::any_io_executor loop, std::shared_ptr<const MneraEngineSettings> settings = nullptr);
  ~InProcessBus() override;
  InProcessBus(const InProcessBus&) = delete;
  InProcessBus& operator=(const InProcessBus&) = delete;

  // Does nothing.
  Task<void> connect() override;
  // Cancels every running delivery quietly and forgets the deliveries and all subscriptions.
  Task<void> close() override;
  // Starts one delivery per callback of exactly `subject`, in subscription order; without
  // subscribers the event is dropped.
  Task<void> publish_event(std::string subject, MneraEventModel event) override;
  // Appends the callback to the subject's list; `durable` and `order` are accepted and ignored
  // (each publication is delivered on its own).
  Task<void> start_pull_consumer(std::string subject, std::string durable, EventCallback callback,
                                 EventOrderFn order = {}) override;

  // Number of deliveries started and not yet finished.
  std::size_t running_deliveries() const;

 private:
  struct State;
  asio::any_io_executor loop_;
  std::shared_ptr<const MneraEngineSettings> settings_;
  std::shared_ptr<State> state_;  // shared with the delivery tasks, which may outlive the bus
};

// Publishes from a thread other than the event loop's: the publication runs on `loop` and the
// future completes (or carries its error) once publish_event has returned there.
std::future<void> publish_from_thread(asio::any_io_executor loop, EventBus& bus, std::string subject,
                                      MneraEventModel event);

}  // namespace mnera
