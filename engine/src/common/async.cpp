#include "common/async.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mnera {

namespace detail {

Task<void> run_job(asio::any_io_executor target, Job& job) {
  auto entry = [&job]() -> Task<void> {
    job.call();
    co_return;
  };
  co_await asio::co_spawn(target, std::move(entry),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace detail

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

asio::any_io_executor blocking_executor() { return blocking_pool().get_executor(); }

}  // namespace mnera
