#include "common/async.h"

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <thread>

namespace mnera {

namespace detail {

namespace {

// Jobs handed to another thread whose answer has not been handed to their loop yet.
std::atomic<std::size_t> in_flight_count{0};

}  // namespace

Task<void> run_job(asio::any_io_executor target, Job& job) {
  std::exception_ptr error;
  auto initiate = [&target, &job, &error](auto handler) {
    // The loop is kept from running out of work while the job runs, and the job is counted until
    // its answer has been handed over: a loop is only ever destroyed once no job can reach it.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    in_flight_count.fetch_add(1, std::memory_order_acq_rel);
    asio::post(target, [&job, &error, handler = std::move(handler), work = std::move(work)]() mutable {
      try {
        job.call();
      } catch (...) {
        error = std::current_exception();
      }
      auto loop = work.get_executor();
      asio::dispatch(loop, std::move(handler));
      work.reset();
      in_flight_count.fetch_sub(1, std::memory_order_acq_rel);
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

asio::any_io_executor blocking_executor() { return blocking_pool().get_executor(); }

std::size_t jobs_in_flight() { return detail::in_flight_count.load(std::memory_order_acquire); }

void wait_for_jobs_in_flight() {
  while (jobs_in_flight() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace mnera
