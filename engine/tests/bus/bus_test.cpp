// The in-process event bus: deliveries as tasks on the loop, logging of failing consumers, close.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "bus/bus.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace mnera {
namespace {

MneraEventModel event_of(std::string type, std::string content = "payload") {
  MneraEventModel e;
  e.id = "7f8b1c1e-0000-4000-8000-000000000001";
  e.source = "tester";
  e.event_type = std::move(type);
  e.content = std::move(content);
  e.content_hash = "hash";
  e.token_count = 1;
  e.timestamp = "2026-03-01T10:00:00+00:00";
  return e;
}

TEST(InProcessBus, PublishWithoutSubscriberDropsTheEvent) {
  test::LogCapture logs;
  test::run_sync([]() -> Task<void> {
    InProcessBus bus(co_await asio::this_coro::executor);
    co_await bus.connect();
    co_await bus.connect();
    co_await bus.publish_event(std::string(SUBJECT_MEMORY_CONFLICT), event_of("memory_conflict"));
    EXPECT_EQ(bus.running_deliveries(), 0u);
  }());
  EXPECT_TRUE(logs.messages().empty());
}

TEST(InProcessBus, PublishReturnsBeforeDeliveryAndEachCallbackGetsItsOwnTask) {
  test::run_sync([]() -> Task<void> {
    InProcessBus bus(co_await asio::this_coro::executor);
    std::vector<std::string> seen;
    // The first consumer waits; the second must still be delivered meanwhile.
    asio::steady_timer gate(co_await asio::this_coro::executor, std::chrono::hours(1));
    bool first_resumed = false;
    co_await bus.start_pull_consumer(std::string(SUBJECT_MEMORY_WRITE), std::string(DURABLE_INGEST),
                                     [&](MneraEventModel e) -> Task<void> {
                                       seen.push_back("first:" + e.content);
                                       boost::system::error_code ec;
                                       co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                                       first_resumed = true;
                                     });
    auto second = [&](MneraEventModel e) -> Task<void> {
      seen.push_back("second:" + e.content);
      co_return;
    };
    // Subscribing the same callback twice delivers twice.
    co_await bus.start_pull_consumer(std::string(SUBJECT_MEMORY_WRITE), "other", second);
    co_await bus.start_pull_consumer(std::string(SUBJECT_MEMORY_WRITE), "other", second);

    co_await bus.publish_event(std::string(SUBJECT_MEMORY_WRITE), event_of("memory_write", "a"));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(bus.running_deliveries(), 3u);

    EXPECT_TRUE(co_await test::wait_until_async([&] { return bus.running_deliveries() == 1; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"first:a", "second:a", "second:a"}));
    EXPECT_FALSE(first_resumed);
    gate.cancel();
    EXPECT_TRUE(co_await test::wait_until_async([&] { return bus.running_deliveries() == 0; }));
    EXPECT_TRUE(first_resumed);
  }());
}

TEST(InProcessBus, SubjectsMatchExactlyWithoutPatterns) {
  test::run_sync([]() -> Task<void> {
    InProcessBus bus(co_await asio::this_coro::executor);
    int delivered = 0;
    auto count = [&](MneraEventModel) -> Task<void> {
      ++delivered;
      co_return;
    };
    co_await bus.start_pull_consumer("mnera.ingest.>", "watch", count);
    co_await bus.start_pull_consumer("mnera.ingest", "watch", count);
    co_await bus.publish_event(std::string(SUBJECT_INGEST_FILEWATCHER), event_of("ingest"));
    EXPECT_EQ(bus.running_deliveries(), 0u);
    co_await bus.publish_event("mnera.ingest", event_of("ingest"));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return bus.running_deliveries() == 0; }));
    EXPECT_EQ(delivered, 1);
  }());
}

TEST(InProcessBus, FailingConsumerIsLoggedAndLaterEventsStillArrive) {
  test::LogCapture logs;
  test::run_sync([]() -> Task<void> {
    InProcessBus bus(co_await asio::this_coro::executor);
    std::vector<std::string> handled;
    co_await bus.start_pull_consumer(std::string(SUBJECT_PROCESS_EXTRACT), std::string(DURABLE_EXTRACT),
                                     [&](MneraEventModel e) -> Task<void> {
                                       co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                                       if (e.content == "bad") throw std::runtime_error("model down");
                                       handled.push_back(e.content);
                                     });
    co_await bus.publish_event(std::string(SUBJECT_PROCESS_EXTRACT), event_of("extract", "bad"));
    co_await bus.publish_event(std::string(SUBJECT_PROCESS_EXTRACT), event_of("extract", "good"));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return bus.running_deliveries() == 0; }));
    EXPECT_EQ(handled, std::vector<std::string>{"good"});
  }());
  auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 1u) << logs.text();
  EXPECT_EQ(messages[0].rfind("In-process consumer failed for event extract\n", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find("model down"), std::string::npos);
}

TEST(InProcessBus, ErrorOutsideTheStandardHierarchyStopsTheTaskAndIsLogged) {
  test::LogCapture logs;
  test::run_sync([]() -> Task<void> {
    InProcessBus bus(co_await asio::this_coro::executor);
    co_await bus.start_pull_consumer(std::string(SUBJECT_PROCESS_CACHE), std::string(DURABLE_CACHE),
                                     [](MneraEventModel) -> Task<void> {
                                       throw 42;
                                       co_return;
                                     });
    co_await bus.publish_event(std::string(SUBJECT_PROCESS_CACHE), event_of("cache_check"));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return bus.running_deliveries() == 0; }));
  }());
  EXPECT_TRUE(logs.contains("In-process bus task stopped unexpectedly")) << logs.text();
  EXPECT_FALSE(logs.contains("In-process consumer failed"));
}

TEST(InProcessBus, CloseCancelsRunningDeliveriesQuietlyAndForgetsSubscriptions) {
  test::LogCapture logs;
  test::run_sync([]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    InProcessBus bus(executor);
    asio::steady_timer slow(executor, std::chrono::hours(1));
    bool started = false, resumed = false, aborted = false;
    int deliveries = 0;
    co_await bus.start_pull_consumer(std::string(SUBJECT_MEMORY_WRITE), std::string(DURABLE_INGEST),
                                     [&](MneraEventModel) -> Task<void> {
                                       ++deliveries;
                                       started = true;
                                       try {
                                         co_await slow.async_wait(asio::use_awaitable);
                                       } catch (const boost::system::system_error& e) {
                                         aborted = e.code() == asio::error::operation_aborted;
                                         throw;
                                       }
                                       resumed = true;
                                     });
    co_await bus.publish_event(std::string(SUBJECT_MEMORY_WRITE), event_of("memory_write"));
    // A second delivery that has not reached its consumer when the bus closes never does.
    EXPECT_TRUE(co_await test::wait_until_async([&] { return started; }));
    co_await bus.publish_event(std::string(SUBJECT_MEMORY_WRITE), event_of("memory_write"));
    co_await bus.close();
    EXPECT_EQ(bus.running_deliveries(), 0u);
    bool finished = co_await test::wait_until_async([&] { return aborted; });
    slow.cancel();  // never leave the loop waiting an hour when cancellation failed
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resumed);

    co_await bus.publish_event(std::string(SUBJECT_MEMORY_WRITE), event_of("memory_write"));
    EXPECT_EQ(bus.running_deliveries(), 0u);
    co_await test::wait_until_async([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(deliveries, 1);
  }());
  EXPECT_TRUE(logs.messages().empty()) << logs.text();
}

TEST(InProcessBus, OtherThreadsHandTheirPublicationToTheLoop) {
  asio::io_context io;
  InProcessBus bus(io.get_executor());
  std::thread::id delivered_on;
  bool delivered = false;
  test::run_sync([&]() -> Task<void> {
    co_await bus.start_pull_consumer("mnera.test", "t", [&](MneraEventModel) -> Task<void> {
      delivered_on = std::this_thread::get_id();
      delivered = true;
      co_return;
    });
  }());
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto done = publish_from_thread(io.get_executor(), bus, "mnera.test", event_of("ingest"));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  done.get();
  auto poll = asio::co_spawn(
      io, [&]() -> Task<bool> { co_return co_await test::wait_until_async([&] { return delivered; }); },
      asio::use_future);
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(poll.get());
  EXPECT_EQ(delivered_on, loop.get_id());
  work.reset();
  loop.join();
}

}  // namespace
}  // namespace mnera
