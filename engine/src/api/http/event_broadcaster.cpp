#include "api/http/event_broadcaster.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "api/http/http_types.h"
#include "common/ids.h"

namespace mnera {

nlohmann::ordered_json make_live_event(std::string event_type, std::string timestamp, nlohmann::ordered_json payload) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["event_type"] = std::move(event_type);
  event["timestamp"] = std::move(timestamp);
  event["payload"] = std::move(payload);
  return event;
}

SubscriberQueue::SubscriberQueue(std::size_t max_events, std::size_t max_bytes)
    : max_events_(max_events), max_bytes_(max_bytes) {}

Task<SubscriberQueue::Item> SubscriberQueue::next() {
  while (items_.empty() && !closed_) {
    if (!waiter_) {
      waiter_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    }
    waiter_->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await waiter_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (closed_) co_return nullptr;
  Item item = std::move(items_.front());
  items_.pop_front();
  bytes_ -= item->size();
  co_return item;
}

bool SubscriberQueue::push(Item item) {
  if (closed_) return !overflowed_;
  if (items_.size() + 1 > max_events_ || bytes_ + item->size() > max_bytes_) {
    overflowed_ = true;
    items_.clear();
    bytes_ = 0;
    close();
    if (on_overflow_) on_overflow_();
    return false;
  }
  bytes_ += item->size();
  items_.push_back(std::move(item));
  wake();
  return true;
}

void SubscriberQueue::close() {
  closed_ = true;
  wake();
}

void SubscriberQueue::wake() {
  if (waiter_) waiter_->cancel();
}

EventBroadcaster::EventBroadcaster(std::size_t max_events, std::size_t max_bytes)
    : max_events_(max_events), max_bytes_(max_bytes) {}

EventBroadcaster::Subscription::Subscription(EventBroadcaster* owner, std::string id,
                                             std::shared_ptr<SubscriberQueue> queue)
    : owner_(owner), id_(std::move(id)), queue_(std::move(queue)) {}

EventBroadcaster::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)), queue_(std::move(other.queue_)) {}

EventBroadcaster::Subscription::~Subscription() {
  if (owner_) owner_->unsubscribe(id_);
}

EventBroadcaster::Subscription EventBroadcaster::subscribe() {
  auto queue = std::make_shared<SubscriberQueue>(max_events_, max_bytes_);
  std::string id = uuid4();
  subscribers_.emplace_back(id, queue);
  return Subscription(this, std::move(id), std::move(queue));
}

void EventBroadcaster::publish(const nlohmann::ordered_json& event) {
  if (subscribers_.empty()) return;
  auto text = std::make_shared<const std::string>(wire_json(event));
  auto snapshot = subscribers_;
  for (auto& [id, queue] : snapshot) {
    if (!queue->push(text)) {
      spdlog::warn("Live event subscriber {} dropped: its queue is full", id);
      unsubscribe(id);
    }
  }
}

void EventBroadcaster::unsubscribe(const std::string& id) {
  std::erase_if(subscribers_, [&](const auto& entry) { return entry.first == id; });
}

}  // namespace mnera
