// Work that callers share in rounds, as a database shares one flush among the commits that wait
// for it: each caller is answered by a round that started after it asked, and callers that ask
// while a round runs share the next one instead of each running their own.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/async.h"

namespace mnera {

// Callers whose calls overlap run on the same event loop (no locking: the state changes only
// between their co_awaits); calls one after another may come from different loops. `R` is
// default-constructible: R{} is what the sharers of a round, other than the one that ran it, are
// answered.
template <class R>
class SharedRounds {
 public:
  // Runs `start()` (a Task<R>) as a new round, or waits for the round that runs once the running
  // one ends and answers R{} (or that round's failure) when another caller ran it. The caller that
  // runs a round is answered its result or what it threw.
  template <class Start>
  Task<R> join(Start start);

  // Rounds run so far.
  std::uint64_t rounds() const { return finished_; }

 private:
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  bool running_ = false;
  std::exception_ptr last_failure_;  // of the round that ended last
  // The running round's end: never expires, and is cancelled as the round ends, which wakes every
  // caller waiting then. Made on the runner's loop for each round, so none outlives its loop.
  std::shared_ptr<asio::steady_timer> round_end_;
};

template <class R>
template <class Start>
Task<R> SharedRounds<R>::join(Start start) {
  // The first round to start from now on; a round that runs already may have missed what the
  // caller asks to be covered.
  const std::uint64_t wanted = started_ + 1;
  while (finished_ < wanted) {
    if (running_) {
      std::shared_ptr<asio::steady_timer> end = round_end_;
      co_await end->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    running_ = true;
    ++started_;
    round_end_ =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // Should this coroutine be destroyed mid-round (its loop ends), the next caller is not left
    // waiting for a round that never ends.
    struct Abandoned {
      SharedRounds* rounds;
      ~Abandoned() {
        if (!rounds) return;
        rounds->running_ = false;
        rounds->finished_ = rounds->started_;
        rounds->last_failure_ = std::make_exception_ptr(std::runtime_error("the round was abandoned"));
        rounds->round_end_.reset();
      }
    } abandoned{this};
    std::exception_ptr failure;
    R result{};
    try {
      result = co_await start();
    } catch (...) {
      failure = std::current_exception();
    }
    abandoned.rounds = nullptr;
    running_ = false;
    finished_ = started_;
    last_failure_ = failure;
    std::exchange(round_end_, nullptr)->cancel();
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }
  // Another caller ran a round that started after this one asked; the latest round's outcome
  // stands for it (a later round started later still).
  if (last_failure_) std::rethrow_exception(last_failure_);
  co_return R{};
}

}  // namespace mnera
