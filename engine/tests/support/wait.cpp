#include "support/wait.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mnera::test {

Task<bool> wait_until_async(std::function<bool()> done, std::chrono::milliseconds deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Other ready tasks get their turn first; only then poll with a short timer.
  co_await asio::post(executor, asio::use_awaitable);
  const auto end = std::chrono::steady_clock::now() + deadline;
  asio::steady_timer timer(executor);
  while (!done() && std::chrono::steady_clock::now() < end) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

}  // namespace mnera::test
