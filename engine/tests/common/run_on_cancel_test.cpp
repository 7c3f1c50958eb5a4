// A caller cancelled while its job runs on another thread: the job finishes, the caller sees the
// cancellation, and nothing is thrown on the job's thread (which would end the process).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <thread>

#include "common/async.h"

namespace mnera {
namespace {

TEST(RunOn, CancellingTheCallerLetsTheJobFinishOnItsThread) {
  for (int round = 0; round < 20; ++round) {
    asio::io_context loop;
    asio::thread_pool pool(2);  // a second thread takes the cancellation while the job runs
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool job_done = false;
    auto job = [&] {
      started.set_value();
      released.wait();
      job_done = true;
      return 7;
    };
    auto caller = [&]() -> Task<int> {
      int value = co_await run_on(pool.get_executor(), std::move(job));
      // The cancellation reaches the caller at its next wait.
      asio::steady_timer timer(loop, std::chrono::seconds(30));
      co_await timer.async_wait(asio::use_awaitable);
      co_return value;
    };
    asio::cancellation_signal cancel;
    std::exception_ptr error;
    bool finished = false;
    asio::co_spawn(loop, caller(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int) {
                     error = e;
                     finished = true;
                   }));
    // Start the caller, wait for the job to be running, cancel, then let the job end.
    loop.poll();
    started.get_future().wait();
    cancel.emit(asio::cancellation_type::all);
    release.set_value();
    loop.run();
    pool.join();

    ASSERT_TRUE(finished);
    EXPECT_TRUE(job_done);
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

}  // namespace
}  // namespace mnera

namespace mnera {
namespace {

TEST(RunOn, ALoopStoppedWhileItsJobRunsIsGoneOnlyAfterTheJobAnswered) {
  asio::thread_pool pool(1);
  auto loop = std::make_unique<asio::io_context>();
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> resumed{false};
  auto caller = [&]() -> Task<void> {
    auto job = [&] {
      started.set_value();
      released.wait();
    };
    co_await run_on(pool.get_executor(), std::move(job));
    resumed = true;
  };
  asio::co_spawn(*loop, caller(), asio::detached);
  std::thread runner([&] { loop->run(); });
  started.get_future().wait();
  EXPECT_EQ(jobs_in_flight(), 1u);
  // The loop is stopped, as a stopping engine stops it, while the job still runs.
  loop->stop();
  runner.join();
  release.set_value();
  // The job answers the stopped loop (its caller is not resumed) and only then counts as done: the
  // loop may go.
  wait_for_jobs_in_flight();
  EXPECT_EQ(jobs_in_flight(), 0u);
  loop.reset();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace mnera
