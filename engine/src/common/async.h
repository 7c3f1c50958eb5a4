// Coroutine vocabulary of the engine: one event loop, blocking work handed to other threads.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace mnera {

namespace asio = boost::asio;

// A coroutine of the event loop.
template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {

// A job handed to another thread, with room for its result. Callers' lambdas only fill in `call`;
// the coroutine that moves the job across threads is compiled once (async.cpp).
class Job {
 public:
  virtual ~Job() = default;
  // Runs the job and keeps its result; what it throws reaches the awaiting caller.
  virtual void call() = 0;
};

// Runs `job.call()` on `target` and resumes the caller on its own executor.
Task<void> run_job(asio::any_io_executor target, Job& job);

template <class R>
class ResultJob : public Job {
 public:
  R take() { return std::move(*result_); }

 protected:
  std::optional<R> result_;
};

template <>
class ResultJob<void> : public Job {
 public:
  void take() {}
};

template <class R, class F>
class FnJob final : public ResultJob<R> {
 public:
  explicit FnJob(F fn) : fn_(std::move(fn)) {}
  void call() override {
    if constexpr (std::is_void_v<R>) {
      fn_();
    } else {
      this->result_.emplace(fn_());
    }
  }

 private:
  F fn_;
};

// One small coroutine per result type, whatever the callable.
template <class R>
Task<R> run_result_job(asio::any_io_executor target, std::unique_ptr<ResultJob<R>> job) {
  co_await run_job(std::move(target), *job);
  co_return job->take();
}

}  // namespace detail

// Runs `fn()` on `target` (a worker thread or pool) and resumes the caller on its own executor
// with the result, or rethrows what `fn` threw.
//
// g++ 12.2 destroys twice a temporary made by a lambda expression with owning captures, or by
// brace (aggregate) initialisation, when it is written inside a co_await expression. Build such
// values as named locals first and move them in, as here:
//   auto job = [s = std::move(s)](Db& db) { ... };  co_await worker.run(std::move(job));
// It also miscompiles a co_await in either branch of a conditional expression (`c ? co_await a :
// co_await b` crashes at run time): write an if statement instead.
//
// The job cannot be interrupted, so a cancellation of the caller is not passed on to it: the caller
// sees its cancellation at its own next co_await. While the job runs it keeps the caller's loop
// from running out of work.
template <class F>
Task<std::invoke_result_t<F&>> run_on(asio::any_io_executor target, F fn) {
  using R = std::invoke_result_t<F&>;
  std::unique_ptr<detail::ResultJob<R>> job = std::make_unique<detail::FnJob<R, F>>(std::move(fn));
  return detail::run_result_job<R>(std::move(target), std::move(job));
}

// The small process-wide pool for blocking file, archive, crypto and checkpoint work.
asio::thread_pool& blocking_pool();
asio::any_io_executor blocking_executor();

// Jobs handed to other threads by run_on whose answers have not yet been handed to their loops.
std::size_t jobs_in_flight();
// Waits, on a thread that is no loop's, until jobs_in_flight() is 0. A loop must not be destroyed
// while a job it handed out may still answer it: stop the loop, wait here, then destroy it (the
// answers queued meanwhile are dropped with it).
void wait_for_jobs_in_flight();

// Runs blocking `fn()` on the shared pool; see run_on.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_on(blocking_executor(), std::move(fn));
}

}  // namespace mnera
