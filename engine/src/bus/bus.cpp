#include "bus/bus.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/core/demangle.hpp>
#include <list>
#include <typeinfo>
#include <unordered_map>

#include <spdlog/spdlog.h>

namespace mnera {
namespace {

// One delivery task. `cancelled` is set by close(); the signal interrupts the task at the
// operation it is waiting on.
struct Delivery {
  asio::cancellation_signal signal;
  bool started = false;
  bool cancelled = false;
};

// "<type>: <message>" for the error and every error nested inside it, one per line.
std::string describe(std::exception_ptr error) {
  std::string text;
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (!text.empty()) text += "\ncaused by ";
      text += boost::core::demangle(typeid(e).name()) + ": " + e.what();
      try {
        std::rethrow_if_nested(e);
        error = nullptr;
      } catch (...) {
        error = std::current_exception();
      }
    } catch (...) {
      if (!text.empty()) text += "\ncaused by ";
      text += "unknown error";
      error = nullptr;
    }
  }
  return text;
}

Task<void> deliver(std::shared_ptr<Delivery> delivery, EventCallback callback, MneraEventModel event) {
  delivery->started = true;
  if (delivery->cancelled) co_return;
  // Let the publisher return before the consumer starts.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  try {
    co_await callback(event);
  } catch (const std::exception&) {
    if (delivery->cancelled) throw;
    spdlog::error("In-process consumer failed for event {}\n{}", event.event_type, describe(std::current_exception()));
  }
}

}  // namespace

struct InProcessBus::State {
  std::unordered_map<std::string, std::vector<EventCallback>> subscribers;
  std::list<std::shared_ptr<Delivery>> running;
};

InProcessBus::InProcessBus(asio::any_io_executor loop, std::shared_ptr<const MneraEngineSettings> settings)
    : loop_(std::move(loop)), settings_(std::move(settings)), state_(std::make_shared<State>()) {}

InProcessBus::~InProcessBus() = default;

Task<void> InProcessBus::connect() { co_return; }

Task<void> InProcessBus::close() {
  auto running = std::move(state_->running);
  state_->running.clear();
  state_->subscribers.clear();
  for (auto& delivery : running) {
    delivery->cancelled = true;
    // A delivery that has not started yet sees the flag and ends without running.
    if (delivery->started) delivery->signal.emit(asio::cancellation_type::terminal);
  }
  co_return;
}

Task<void> InProcessBus::publish_event(std::string subject, MneraEventModel event) {
  auto found = state_->subscribers.find(subject);
  if (found == state_->subscribers.end()) co_return;
  for (const auto& callback : found->second) {
    auto delivery = std::make_shared<Delivery>();
    state_->running.push_back(delivery);
    auto on_done = [state = state_, delivery](std::exception_ptr error) {
      state->running.remove(delivery);
      if (error && !delivery->cancelled) {
        spdlog::error("In-process bus task stopped unexpectedly\n{}", describe(error));
      }
    };
    asio::co_spawn(loop_, deliver(delivery, callback, event),
                   asio::bind_cancellation_slot(delivery->signal.slot(), std::move(on_done)));
  }
  co_return;
}

Task<void> InProcessBus::start_pull_consumer(std::string subject, std::string /*durable*/, EventCallback callback,
                                             EventOrderFn /*order*/) {
  state_->subscribers[subject].push_back(std::move(callback));
  co_return;
}

std::size_t InProcessBus::running_deliveries() const { return state_->running.size(); }

std::future<void> publish_from_thread(asio::any_io_executor loop, EventBus& bus, std::string subject,
                                      MneraEventModel event) {
  return asio::co_spawn(
      loop,
      [&bus, subject = std::move(subject), event = std::move(event)]() mutable -> Task<void> {
        co_await bus.publish_event(std::move(subject), std::move(event));
      },
      asio::use_future);
}

}  // namespace mnera
