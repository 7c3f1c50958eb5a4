// The server-mode event bus on NATS JetStream: events are stored in the stream "MNERA_EVENTS"
// before they are delivered, survive a restart of the engine and are delivered at least once to
// durable pull consumers, which acknowledge each event after their callback succeeded.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/bus.h"

namespace mnera {

struct MneraEngineSettings;

inline constexpr std::string_view NATS_STREAM_NAME = "MNERA_EVENTS";

// A failure of the NATS client (connect, stream set-up, subscribe, publish). Messages never
// hold the credentials of NATS_URL.
class NatsError : public std::runtime_error {
 public:
  NatsError(const std::string& message, int status) : std::runtime_error(message), status_(status) {}
  // The client library's natsStatus.
  int status() const { return status_; }

 private:
  int status_;
};

// How long a negatively acknowledged event waits before it is delivered again: `base` doubled
// for every earlier delivery, at most `cap`.
std::chrono::milliseconds redelivery_delay(std::uint64_t deliveries, std::chrono::milliseconds base,
                                           std::chrono::milliseconds cap);

// Most messages one fetch of a consumer takes.
inline constexpr int NATS_FETCH_BATCH = 256;

// How long close() lets running callbacks end before it cancels them.
inline constexpr std::chrono::milliseconds CONSUMER_STOP_GRACE{2000};

// One NATS connection (NATS_URL) whose reconnection is left to the client library, and one
// thread per consumer that fetches up to NATS_FETCH_BATCH messages at a time (a fetch returns as
// soon as the server has no more), waiting at most CONSUMER_POLL_TIMEOUT_SECONDS. The callbacks of
// a batch run on the event loop in the order of the stream (by stream sequence, so that an event
// delivered again goes before the later events fetched with it) as far as the consumer's order
// (see EventOrderFn) requires: an event waits for every earlier event of the batch that shares a
// key with it or joins it in its group, and the others run side by side. An event that waits for
// one whose callback failed does not run: it is delivered again with that one. The next fetch
// follows once the whole batch ended; meanwhile its events not yet acknowledged are reported in
// progress. Each message is acknowledged as soon as its callback succeeded, and negatively
// acknowledged (redelivered after a growing delay) when the body is no event, the callback failed,
// the event waited for a failed one or the acknowledgement failed. A run of failing callbacks is
// logged once as it begins and once as it ends. Lost connections, missed heartbeats and time-outs
// are retried with back-off; only a closed connection or an invalid subscription ends a consumer,
// logged as "NATS pull consumer stopped unexpectedly".
class NatsService : public EventBus {
 public:
  struct Tuning {
    std::chrono::milliseconds redelivery_base{250};
    std::chrono::milliseconds redelivery_cap{std::chrono::seconds(30)};
    std::chrono::milliseconds retry_base{100};  // back-off after a transient fetch error
    std::chrono::milliseconds retry_cap{std::chrono::seconds(5)};
    // How often the events of a batch still running are reported in progress to the server, so
    // that it does not hand them over again when its acknowledgement wait (30 s by default) ends.
    std::chrono::milliseconds progress_every{std::chrono::seconds(10)};
  };

  // `loop` is the engine's event loop, on which the callbacks run.
  NatsService(asio::any_io_executor loop, std::shared_ptr<const MneraEngineSettings> settings, Tuning tuning);
  NatsService(asio::any_io_executor loop, std::shared_ptr<const MneraEngineSettings> settings = nullptr);
  ~NatsService() override;
  NatsService(const NatsService&) = delete;
  NatsService& operator=(const NatsService&) = delete;

  // Creates and connects a client when there is none or it was closed; fails with NatsError
  // when the server cannot be reached, or while the client is reconnecting. The health probe of
  // the bus.
  Task<void> connect() override;
  // Stops every consumer, then drains and forgets the client. Callbacks that run are given
  // CONSUMER_STOP_GRACE to end (and their events are acknowledged), then cancelled; events not
  // started yet are left to be delivered again.
  // A client that is reconnecting is forgotten without a drain ("Skipping NATS drain while
  // connection is reconnecting during shutdown").
  Task<void> close() override;
  // Publishes the event's JSON through JetStream and waits for the server's acknowledgement;
  // a subject that no stream captures fails with NatsError.
  Task<void> publish_event(std::string subject, MneraEventModel event) override;
  // Creates the stream when the server has none, binds (or creates) the durable pull consumer
  // `durable` for `subject`, and starts its thread.
  Task<void> start_pull_consumer(std::string subject, std::string durable, EventCallback callback,
                                 EventOrderFn order = {}) override;

  // Consumers whose loop is still running.
  std::size_t running_consumers() const;
  // Over all consumers: the fetches that brought messages, and the messages they brought.
  struct ConsumerCounts {
    std::uint64_t fetches = 0;
    std::uint64_t messages = 0;
  };
  ConsumerCounts consumer_counts() const;

 private:
  struct Client;
  struct Consumer;
  // The connected client, created when needed (blocking; runs on the worker pool).
  std::shared_ptr<Client> ensure_client();

  asio::any_io_executor loop_;
  std::shared_ptr<const MneraEngineSettings> settings_;
  Tuning tuning_;
  std::string url_;
  mutable std::mutex mutex_;  // guards client_ (worker pool and consumer threads)
  std::shared_ptr<Client> client_;
  std::vector<std::shared_ptr<Consumer>> consumers_;  // touched on the event loop only
};

}  // namespace mnera
