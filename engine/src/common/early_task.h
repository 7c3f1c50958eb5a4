// A task started before its answer is known to be needed: the caller goes on with other work and
// reads the answer later, or never.
#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.h"

namespace mnera {

// Runs `task` on `loop` from now on. result() waits for its answer (or rethrows what it threw);
// an EarlyTask whose answer is never read finishes on its own, and what it threw is dropped.
// Use it from coroutines of `loop` only.
template <class T>
class EarlyTask {
 public:
  static std::shared_ptr<EarlyTask> start(asio::any_io_executor loop, Task<T> task) {
    auto self = std::shared_ptr<EarlyTask>(new EarlyTask(loop));
    asio::co_spawn(loop, run(self, std::move(task)), asio::detached);
    return self;
  }

  // The answer, once it is there; read it once.
  Task<T> result() {
    if (!done_) co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error_) std::rethrow_exception(error_);
    co_return std::move(*answer_);
  }

 private:
  explicit EarlyTask(asio::any_io_executor loop) : ready_(loop, asio::steady_timer::time_point::max()) {}

  static Task<void> run(std::shared_ptr<EarlyTask> self, Task<T> task) {
    try {
      self->answer_.emplace(co_await std::move(task));
    } catch (...) {
      self->error_ = std::current_exception();
    }
    self->done_ = true;
    self->ready_.cancel();
  }

  std::optional<T> answer_;
  std::exception_ptr error_;
  bool done_ = false;
  asio::steady_timer ready_;  // cancelled when the task is done
};

}  // namespace mnera
