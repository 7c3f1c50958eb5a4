// Live events for WebSocket clients: one bounded queue per subscriber, filled by publish() and
// drained by each client's own connection. Nothing is stored for clients that connect later.
// Used only on the engine's event loop (no locks).
#pragma once
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.h"

namespace mnera {

// {"event_type", "timestamp", "payload"} in this order.
nlohmann::ordered_json make_live_event(std::string event_type, std::string timestamp, nlohmann::ordered_json payload);

// The events waiting for one subscriber, as JSON texts ready to send.
class SubscriberQueue {
 public:
  using Item = std::shared_ptr<const std::string>;

  SubscriberQueue(std::size_t max_events, std::size_t max_bytes);

  // Waits for the next event; nullptr once the queue is closed or overflowed.
  Task<Item> next();
  // Appends an event, or overflows when the queue is full: it is then emptied, closed and its
  // drop action runs (the connection is torn down), so a client that does not read never holds
  // up the publisher. Returns false on overflow; an event for a closed queue is ignored.
  bool push(Item item);
  // Ends the subscription from this side (client gone, server stopping); wakes next().
  void close();
  bool closed() const { return closed_; }
  bool overflowed() const { return overflowed_; }
  std::size_t size() const { return items_.size(); }
  // What to do when the queue overflows (set by the connection that drains it).
  void on_overflow(std::function<void()> action) { on_overflow_ = std::move(action); }

 private:
  void wake();

  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
  std::unique_ptr<asio::steady_timer> waiter_;  // set while next() waits
  std::function<void()> on_overflow_;
};

class EventBroadcaster {
 public:
  // Capacity of each subscriber queue. A burst of events from one request (an audit apply that
  // archives many memories) must fit; a client that falls that far behind is dropped.
  static constexpr std::size_t DEFAULT_MAX_EVENTS = 65536;
  static constexpr std::size_t DEFAULT_MAX_BYTES = 32u * 1024 * 1024;

  explicit EventBroadcaster(std::size_t max_events = DEFAULT_MAX_EVENTS, std::size_t max_bytes = DEFAULT_MAX_BYTES);
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  // One registration; leaving its scope removes it. The broadcaster must outlive it.
  class Subscription {
   public:
    Subscription(EventBroadcaster* owner, std::string id, std::shared_ptr<SubscriberQueue> queue);
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();
    const std::string& id() const { return id_; }
    SubscriberQueue& queue() const { return *queue_; }

   private:
    EventBroadcaster* owner_;
    std::string id_;
    std::shared_ptr<SubscriberQueue> queue_;
  };

  // Registers a new empty queue under a new random id.
  Subscription subscribe();
  // Puts the event into every subscriber's queue (a snapshot of the subscribers at the call);
  // returns when it is in all of them. Does nothing without subscribers. A subscriber whose queue
  // is full is dropped instead.
  void publish(const nlohmann::ordered_json& event);
  std::size_t subscriber_count() const { return subscribers_.size(); }

 private:
  void unsubscribe(const std::string& id);

  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::vector<std::pair<std::string, std::shared_ptr<SubscriberQueue>>> subscribers_;  // in order
};

}  // namespace mnera
