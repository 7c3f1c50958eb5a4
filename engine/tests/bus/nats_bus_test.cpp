// The NATS JetStream bus against a real nats-server: the stream, delivery with acknowledgement,
// redelivery after failures, a server restart, and close.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bus/nats_service.h"
#include "common/ids.h"
#include "consumers/event_project.h"
#include "core/config.h"
#include "store/sqlite/sqlite_store.h"
#include "support/log_capture.h"
#include "support/nats_observer.h"
#include "support/nats_server.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace mnera {
namespace {

using namespace std::chrono_literals;

MneraEventModel event_of(std::string id, std::string content = "payload") {
  MneraEventModel e;
  e.id = std::move(id);
  e.source = "tester";
  e.event_type = "memory_write";
  e.content = std::move(content);
  e.content_hash = "hash";
  e.token_count = 1;
  e.timestamp = "2026-03-01T10:00:00+00:00";
  return e;
}

std::shared_ptr<MneraEngineSettings> settings_for(const std::string& url) {
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->nats_url = url;
  settings->consumer_poll_timeout_seconds = 0.2;
  return settings;
}

// Short delays, so that redeliveries come quickly in tests.
NatsService::Tuning quick() {
  NatsService::Tuning tuning;
  tuning.redelivery_base = 20ms;
  tuning.redelivery_cap = 200ms;
  tuning.retry_base = 20ms;
  tuning.retry_cap = 200ms;
  return tuning;
}

// A plain client of the test, to look at the stream and publish raw bodies.
using Observer = test::NatsObserver;

class NatsBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MNERA_REQUIRE_NATS_SERVER(started);
    server_ = std::move(started);
  }
  // Runs `body` on a fresh loop with a bus on the test's server; the bus is closed afterwards.
  void with_bus(std::function<Task<void>(NatsService&)> body) {
    auto settings = settings_for(server_->url());
    test::run_sync([&]() -> Task<void> {
      NatsService bus(co_await asio::this_coro::executor, settings, quick());
      std::exception_ptr failure;
      try {
        co_await body(bus);
      } catch (...) {
        failure = std::current_exception();
      }
      co_await bus.close();
      if (failure) std::rethrow_exception(failure);
    }());
  }

  std::unique_ptr<test::NatsServer> server_;
};

TEST_F(NatsBusTest, TheFirstConsumerCreatesTheStreamAndTheOthersFindIt) {
  Observer observer(server_->url());
  EXPECT_EQ(observer.stream_messages(), -1);
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback ignore = [](MneraEventModel) -> Task<void> { co_return; };
    co_await bus.start_pull_consumer("mnera.process.extract", "mnera-engine-extract", ignore);
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", ignore);
    co_await bus.start_pull_consumer("mnera.process.cache", "mnera-engine-cache", ignore);
    EXPECT_EQ(bus.running_consumers(), 3u);
  });
  jsStreamInfo* info = observer.stream_info();
  ASSERT_NE(info, nullptr);
  std::vector<std::string> subjects(info->Config->Subjects, info->Config->Subjects + info->Config->SubjectsLen);
  EXPECT_EQ(subjects, (std::vector<std::string>{"mnera.ingest.>", "mnera.process.extract", "mnera.process.cache",
                                                "mnera.memory.write", "mnera.memory.conflict", "mnera.recall.request",
                                                "mnera.metrics.cache"}));
  EXPECT_EQ(info->Config->Retention, js_WorkQueuePolicy);
  EXPECT_EQ(info->Config->Storage, js_FileStorage);
  EXPECT_EQ(info->Config->MaxAge, 86400LL * 1000000000LL);
  EXPECT_EQ(info->Config->Replicas, 1);
  jsStreamInfo_Destroy(info);
  // The durable consumers stay on the server after the bus closed.
  EXPECT_EQ(observer.deliveries("mnera-engine-ingest"), 0);
}

TEST_F(NatsBusTest, EventsAreDeliveredOnceAndRemovedAfterTheAcknowledgement) {
  Observer observer(server_->url());
  std::map<std::string, int> seen;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback record = [&](MneraEventModel e) -> Task<void> {
      ++seen[e.id];
      co_return;
    };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", record);
    for (const char* id : {"e1", "e2", "e3"}) co_await bus.publish_event("mnera.memory.write", event_of(id));
    // Captured by the stream although nobody consumes it.
    co_await bus.publish_event("mnera.ingest.filewatcher", event_of("w1"));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return seen.size() == 3; }));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return observer.stream_messages() == 1; }));
  });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"e1", 1}, {"e2", 1}, {"e3", 1}}));
  EXPECT_EQ(observer.deliveries("mnera-engine-ingest"), 3);
}

TEST_F(NatsBusTest, FailedCallbacksAndBadBodiesAreDeliveredAgain) {
  Observer observer(server_->url());
  std::map<std::string, int> attempts;
  test::LogCapture logs;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback fail_once = [&](MneraEventModel e) -> Task<void> {
      if (++attempts[e.id] == 1) throw std::runtime_error("first attempt fails");
      co_return;
    };
    co_await bus.start_pull_consumer("mnera.process.cache", "mnera-engine-cache", fail_once);
    co_await bus.publish_event("mnera.process.cache", event_of("c1"));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return attempts["c1"] == 2; }));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return observer.stream_messages() == 0; }));

    observer.publish_raw("mnera.process.cache", "not an event");
    // Each delivery of the bad body is refused and comes again.
    EXPECT_TRUE(co_await test::wait_until_async([&] { return observer.deliveries("mnera-engine-cache") >= 5; }));
    EXPECT_EQ(observer.stream_messages(), 1);
    EXPECT_EQ(bus.running_consumers(), 1u);
  });
  EXPECT_EQ(attempts["c1"], 2);
  EXPECT_FALSE(logs.contains("stopped unexpectedly")) << logs.text();
}

TEST_F(NatsBusTest, ConsumersSurviveAServerRestart) {
  std::map<std::string, int> seen;
  test::LogCapture logs;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback record = [&](MneraEventModel e) -> Task<void> {
      ++seen[e.id];
      co_return;
    };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", record);
    co_await bus.publish_event("mnera.memory.write", event_of("before"));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return seen.count("before") == 1; }));

    server_->stop();
    EXPECT_TRUE(co_await test::wait_until_async([&] { return logs.contains("NATS client disconnected from"); }));
    EXPECT_THROW(co_await bus.connect(), NatsError);  // the health probe tells the outage
    server_->start();
    EXPECT_TRUE(
        co_await test::wait_until_async([&] { return logs.contains("NATS client reconnected to 127.0.0.1:"); }, 20s));
    // Publishing again works once the client is back; the same consumer receives the event.
    bool published = false;
    for (int attempt = 0; attempt < 50 && !published; ++attempt) {
      try {
        co_await bus.publish_event("mnera.memory.write", event_of("after"));
        published = true;
      } catch (const NatsError&) {
      }
      if (!published) co_await test::wait_until_async([] { return false; }, 100ms);
    }
    EXPECT_TRUE(published);
    co_await bus.connect();
    EXPECT_TRUE(co_await test::wait_until_async([&] { return seen.count("after") == 1; }, 60s));
    EXPECT_EQ(bus.running_consumers(), 1u);
  });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"before", 1}, {"after", 1}}));
  EXPECT_FALSE(logs.contains("stopped unexpectedly")) << logs.text();
}

TEST_F(NatsBusTest, CloseWhileReconnectingSkipsTheDrain) {
  test::LogCapture logs;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback ignore = [](MneraEventModel) -> Task<void> { co_return; };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", ignore);
    server_->stop();
    EXPECT_TRUE(co_await test::wait_until_async([&] { return logs.contains("NATS client disconnected from"); }));
    co_await bus.close();
    EXPECT_EQ(bus.running_consumers(), 0u);
  });
  EXPECT_TRUE(logs.contains("Skipping NATS drain while connection is reconnecting during shutdown")) << logs.text();
}

TEST_F(NatsBusTest, CloseCancelsARunningCallbackAndTheEventStaysForLater) {
  Observer observer(server_->url());
  bool entered = false;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback hang = [&](MneraEventModel) -> Task<void> {
      entered = true;
      co_await test::wait_until_async([] { return false; }, std::chrono::hours(1));
    };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", hang);
    co_await bus.publish_event("mnera.memory.write", event_of("slow"));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return entered; }));
    co_await bus.close();
  });
  EXPECT_EQ(observer.stream_messages(), 1);  // not acknowledged: delivered to the next engine
}

// A backlog is taken in batches whose callbacks run side by side: 2,000 events whose callbacks
// each take 40 ms drain in well under the 80 s that one event after another would need. Events of
// one content hash still run one after another, in the order they were published.
TEST_F(NatsBusTest, ABacklogDrainsInBatchesHandledSideBySide) {
  constexpr int EVENTS = 2000;
  Observer observer(server_->url());
  // A first start makes the stream and the durable consumer; the backlog builds up while no
  // engine runs.
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback ignore = [](MneraEventModel) -> Task<void> { co_return; };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", ignore);
  });
  for (int i = 0; i < EVENTS; ++i) {
    auto event = event_of("b" + std::to_string(i));
    // Every hundredth event shares one hash: those must keep their order.
    event.content_hash = i % 100 == 0 ? "shared" : "hash-" + std::to_string(i);
    observer.publish_raw("mnera.memory.write", event.to_json().dump());
  }
  std::map<std::string, int> seen;
  std::vector<std::string> shared_order;
  int in_flight = 0, most_in_flight = 0;
  NatsService::ConsumerCounts counts;
  const auto started = std::chrono::steady_clock::now();
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback slow = [&](MneraEventModel e) -> Task<void> {
      most_in_flight = std::max(most_in_flight, ++in_flight);
      if (e.content_hash == "shared") shared_order.push_back(e.id);
      asio::steady_timer store_write(co_await asio::this_coro::executor, 40ms);
      co_await store_write.async_wait(asio::use_awaitable);
      --in_flight;
      ++seen[e.id];
    };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", slow);
    EXPECT_TRUE(co_await test::wait_until_async([&] { return seen.size() == EVENTS; }, 60s)) << seen.size();
    EXPECT_TRUE(co_await test::wait_until_async([&] { return observer.stream_messages() == 0; }));
    counts = bus.consumer_counts();
  });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 40s) << "one event after another takes 80 s";
  EXPECT_GT(most_in_flight, 10);
  EXPECT_EQ(counts.messages, static_cast<std::uint64_t>(EVENTS));
  EXPECT_LE(counts.fetches, counts.messages / 10) << "events come in batches";
  std::vector<std::string> expected_shared;
  for (int i = 0; i < EVENTS; i += 100) expected_shared.push_back("b" + std::to_string(i));
  EXPECT_EQ(shared_order, expected_shared);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// While a store is away every callback fails and every event comes again: that is logged once as
// it begins and once as it ends, not once per event.
TEST_F(NatsBusTest, AnOutageOfTheCallbacksIsLoggedOnceNotPerEvent) {
  Observer observer(server_->url());
  test::LogCapture logs;
  bool away = true;
  int failures = 0;
  std::map<std::string, int> handled;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback store_write = [&](MneraEventModel e) -> Task<void> {
      if (away) {
        ++failures;
        throw std::runtime_error("cannot reach Postgres at 127.0.0.1:5432");
      }
      ++handled[e.id];
      co_return;
    };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", store_write);
    for (int i = 0; i < 20; ++i) co_await bus.publish_event("mnera.memory.write", event_of("o" + std::to_string(i)));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return failures >= 60; }, 60s)) << failures;
    away = false;
    EXPECT_TRUE(co_await test::wait_until_async([&] { return handled.size() == 20; }, 60s));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return logs.contains("handles its events again"); }));
  });
  auto count = [&](const std::string& needle) {
    const std::string text = logs.text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("cannot handle its events"), 1u) << logs.text();
  EXPECT_EQ(count("cannot reach Postgres at 127.0.0.1:5432"), 1u) << logs.text();
  EXPECT_EQ(count("handles its events again"), 1u) << logs.text();
}

// With an order function the events that share a key run one after another in the order of the
// stream, whatever their content hash; events of other keys run beside them. An event whose
// callback fails holds the later events of its key: they run only after it, when it comes again.
TEST_F(NatsBusTest, EventsSharingAKeyKeepTheOrderOfTheStreamAndAFailureHoldsTheLaterOnes) {
  Observer observer(server_->url());
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback ignore = [](MneraEventModel) -> Task<void> { co_return; };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", ignore);
  });
  // Four keys, ten events each, every one with its own hash; the first event of key "k1" fails
  // on its first delivery.
  for (int i = 0; i < 40; ++i) {
    auto event = event_of("e" + std::to_string(i));
    event.content_hash = "hash-" + std::to_string(i);
    event.metadata = {{"key", "k" + std::to_string(i % 4)}};
    observer.publish_raw("mnera.memory.write", event.to_json().dump());
  }
  std::map<std::string, std::vector<int>> order;  // per key, the events in the order they started
  std::map<std::string, int> running;
  int most_keys_at_once = 0, most_of_one_key = 0, attempts_of_e1 = 0;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback slow = [&](MneraEventModel e) -> Task<void> {
      const std::string key = e.metadata["key"].get<std::string>();
      const int n = std::stoi(e.id.substr(1));
      if (n == 1 && ++attempts_of_e1 == 1) throw std::runtime_error("first attempt fails");
      order[key].push_back(n);
      most_of_one_key = std::max(most_of_one_key, ++running[key]);
      int keys_at_once = 0;
      for (const auto& [k, r] : running) keys_at_once += r > 0 ? 1 : 0;
      most_keys_at_once = std::max(most_keys_at_once, keys_at_once);
      asio::steady_timer store_write(co_await asio::this_coro::executor, 5ms);
      co_await store_write.async_wait(asio::use_awaitable);
      --running[key];
    };
    EventOrderFn by_key = [](MneraEventModel e) -> Task<OrderedEvent> {
      std::vector<std::string> keys{e.metadata["key"].get<std::string>()};
      co_return OrderedEvent{std::move(e), std::move(keys)};
    };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", slow, by_key);
    EXPECT_TRUE(co_await test::wait_until_async([&] { return observer.stream_messages() == 0; }));
  });
  for (int k = 0; k < 4; ++k) {
    std::vector<int> expected;
    for (int i = k; i < 40; i += 4) expected.push_back(i);
    EXPECT_EQ(order["k" + std::to_string(k)], expected) << "key k" << k;
  }
  EXPECT_EQ(attempts_of_e1, 2);
  EXPECT_EQ(most_of_one_key, 1);
  EXPECT_GT(most_keys_at_once, 1);
}

// Events of one group wait only for the earlier ones near them: a far event of the group runs
// beside a slow one, a near one after it.
TEST_F(NatsBusTest, EventsOfOneGroupWaitOnlyForTheNearOnes) {
  Observer observer(server_->url());
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback ignore = [](MneraEventModel) -> Task<void> { co_return; };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", ignore);
  });
  const std::map<std::string, std::vector<float>> vectors = {{"slow", {1, 0}}, {"far", {0, 1}}, {"near", {1, 0.3f}}};
  for (const char* id : {"slow", "far", "near"}) {
    auto event = event_of(id);
    event.content_hash = std::string("hash-") + id;
    observer.publish_raw("mnera.memory.write", event.to_json().dump());
  }
  bool release = false, far_ran_beside_slow = false;
  std::vector<std::string> ended;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback callback = [&](MneraEventModel e) -> Task<void> {
      if (e.id == "slow") co_await test::wait_until_async([&] { return release; });
      ended.push_back(e.id);
    };
    EventOrderFn by_vector = [&](MneraEventModel e) -> Task<OrderedEvent> {
      OrderedEvent ordered{e, {}, "group", vectors.at(e.id), 0.7};
      co_return ordered;
    };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", callback, by_vector);
    far_ran_beside_slow = co_await test::wait_until_async([&] { return !ended.empty(); });
    release = true;
    EXPECT_TRUE(co_await test::wait_until_async([&] { return observer.stream_messages() == 0; }));
  });
  EXPECT_TRUE(far_ran_beside_slow);
  EXPECT_EQ(ended, (std::vector<std::string>{"far", "slow", "near"}));
}

// An event is acknowledged as soon as its callback succeeded, not when the slowest callback of its
// batch ends (which would let the server hand a stored event to another engine again).
TEST_F(NatsBusTest, AnEventIsAcknowledgedAsSoonAsItsCallbackSucceeded) {
  Observer observer(server_->url());
  // Both events wait in the stream, so that one fetch takes them together.
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback ignore = [](MneraEventModel) -> Task<void> { co_return; };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", ignore);
  });
  auto slow = event_of("slow");
  slow.content_hash = "slow-hash";
  observer.publish_raw("mnera.memory.write", slow.to_json().dump());
  observer.publish_raw("mnera.memory.write", event_of("quick").to_json().dump());
  bool release = false, quick_done = false, acknowledged_while_slow_ran = false;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback callback = [&](MneraEventModel e) -> Task<void> {
      if (e.id == "quick") {
        quick_done = true;
        co_return;
      }
      co_await test::wait_until_async([&] { return release; });
    };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", callback);
    EXPECT_TRUE(co_await test::wait_until_async([&] { return quick_done; }));
    acknowledged_while_slow_ran = co_await test::wait_until_async(
        [&] { return observer.unacknowledged("mnera-engine-ingest") == 1; }, std::chrono::seconds(20));
    release = true;
    EXPECT_TRUE(co_await test::wait_until_async([&] { return observer.stream_messages() == 0; }));
  });
  EXPECT_TRUE(acknowledged_while_slow_ran);
}

// A batch that runs longer than the server's acknowledgement wait reports its events in progress,
// so that the server does not hand them to another engine sharing the consumer meanwhile.
TEST_F(NatsBusTest, EventsStillRunningAreReportedInProgressAndNotHandedOverAgain) {
  Observer observer(server_->url());
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback ignore = [](MneraEventModel) -> Task<void> { co_return; };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", ignore);
  });
  {
    // The cache consumer waits one second for an acknowledgement before it delivers again.
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, server_->url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = "mnera-engine-cache";
    config.FilterSubject = "mnera.process.cache";
    config.AckPolicy = js_AckExplicit;
    config.AckWait = 1000LL * 1000 * 1000;  // nanoseconds
    jsConsumerInfo* info = nullptr;
    EXPECT_EQ(js_AddConsumer(&info, js, "MNERA_EVENTS", &config, nullptr, nullptr), NATS_OK);
    if (info) jsConsumerInfo_Destroy(info);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
  }
  auto tuning = quick();
  tuning.progress_every = 250ms;
  int calls = 0;
  test::run_sync([&]() -> Task<void> {
    auto loop = co_await asio::this_coro::executor;
    // Two engines share the consumer; the event's callback takes twice the acknowledgement wait.
    NatsService first(loop, settings_for(server_->url()), tuning), second(loop, settings_for(server_->url()), tuning);
    EventCallback slow = [&](MneraEventModel) -> Task<void> {
      ++calls;
      asio::steady_timer work(co_await asio::this_coro::executor, 2s);
      co_await work.async_wait(asio::use_awaitable);
    };
    co_await first.start_pull_consumer("mnera.process.cache", "mnera-engine-cache", slow);
    co_await second.start_pull_consumer("mnera.process.cache", "mnera-engine-cache", slow);
    co_await first.publish_event("mnera.process.cache", event_of("long"));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return calls > 0 && observer.stream_messages() == 0; }));
    co_await first.close();
    co_await second.close();
  }());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(observer.deliveries("mnera-engine-cache"), 1);
}

// A clean stop lets a callback that is under way end, and acknowledges its event before the bus
// closes: a write that was stored is not delivered again.
TEST_F(NatsBusTest, ACleanStopLetsARunningCallbackEndAndAcknowledgesItsEvent) {
  Observer observer(server_->url());
  bool stored = false, finished = false;
  with_bus([&](NatsService& bus) -> Task<void> {
    EventCallback write = [&](MneraEventModel) -> Task<void> {
      stored = true;
      // What follows a store (cache entries, say) takes a moment.
      asio::steady_timer after_store(co_await asio::this_coro::executor, 300ms);
      co_await after_store.async_wait(asio::use_awaitable);
      finished = true;
    };
    co_await bus.start_pull_consumer("mnera.memory.write", "mnera-engine-ingest", write);
    co_await bus.publish_event("mnera.memory.write", event_of("w1"));
    EXPECT_TRUE(co_await test::wait_until_async([&] { return stored; }));
    co_await bus.close();
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(observer.stream_messages(), 0);
}

TEST(NatsServiceErrors, UnreachableServerAndUncapturedSubjectFailWithoutCredentials) {
  auto settings = settings_for("nats://user:secret-pw@127.0.0.1:1");
  test::run_sync([&]() -> Task<void> {
    NatsService bus(co_await asio::this_coro::executor, settings, quick());
    try {
      co_await bus.connect();
      ADD_FAILURE() << "connect to a closed port succeeded";
    } catch (const NatsError& e) {
      std::string message = e.what();
      EXPECT_EQ(message.find("secret-pw"), std::string::npos) << message;
      EXPECT_NE(message.find("127.0.0.1:1"), std::string::npos) << message;
    }
    co_await bus.close();
  }());

  auto url = test::test_server_url("MNERA_TEST_NATS_URL");
  if (!url) return;  // the rest needs the shared test server
  test::run_sync([&]() -> Task<void> {
    NatsService bus(co_await asio::this_coro::executor, settings_for(*url), quick());
    co_await bus.connect();
    co_await bus.connect();  // harmless
    EXPECT_THROW(co_await bus.publish_event("nobody.captures.this", event_of("x")), NatsError);
    co_await bus.close();
  }());
}

TEST(NatsRedeliveryDelay, DoublesWithEachDeliveryUpToTheCap) {
  const std::pair<std::uint64_t, int> cases[] = {{0, 250}, {1, 250}, {2, 500}, {3, 1000}, {8, 30000}, {200, 30000}};
  for (auto [deliveries, expected] : cases) {
    EXPECT_EQ(redelivery_delay(deliveries, 250ms, 30s).count(), expected) << deliveries;
  }
}

}  // namespace
}  // namespace mnera

namespace mnera {
namespace {

// Events from the bus name their project; the server-mode store needs its id.
TEST(EventProject, NamesBecomeProjectIdsAndIdsStay) {
  test::TempDir dir;
  SqliteMemoryStore store(dir.file("mnera.db"));
  const std::string default_id(DEFAULT_PROJECT_ID);
  const std::string some_id = "3f2b6a8e-1c4d-4e5f-9a0b-1c2d3e4f5a6b";
  auto named = test::run_sync(store.resolve_project_id(std::string("agent-mnera")));
  struct Case {
    nlohmann::ordered_json metadata;
    nlohmann::ordered_json expected_project;  // null: metadata unchanged
  };
  const Case cases[] = {
      {{{"memory_type", "fact"}}, default_id},
      {{{"project", nullptr}}, default_id},
      {{{"project", ""}}, default_id},
      {{{"project", "default"}}, default_id},
      {{{"project", some_id}}, some_id},
      {{{"project", "agent-mnera"}}, named.id},
      {{{"project", 7}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    auto event = event_of("p1");
    event.metadata = c.metadata;
    auto out = test::run_sync(with_project_id(store, event));
    EXPECT_EQ(out.metadata["project"], c.expected_project);
    EXPECT_EQ(out.metadata.size(), c.metadata.contains("project") ? c.metadata.size() : c.metadata.size() + 1);
  }
  auto not_object = event_of("p2");
  not_object.metadata = nlohmann::ordered_json::array();
  EXPECT_EQ(test::run_sync(with_project_id(store, not_object)).metadata, nlohmann::ordered_json::array());
  test::run_sync(store.close());
}

// The order of memory writes: the key is the hash; the group is the resolved project (however it
// was named) and the type; the vector is the write's embedding, or none when it cannot be had.
// Conversations are ordered by the project as named, the default project's names being one.
TEST(EventOrder, WritesAreGroupedByResolvedProjectAndTypeAndConversationsByProject) {
  test::TempDir dir;
  auto store = std::make_shared<SqliteMemoryStore>(dir.file("mnera.db"));
  const std::string default_id(DEFAULT_PROJECT_ID);
  const std::string some_id = "3f2b6a8e-1c4d-4e5f-9a0b-1c2d3e4f5a6b";
  auto named = test::run_sync(store->resolve_project_id(std::string("agent-mnera")));
  EventEmbeddingFn embed = [](MneraEventModel e) -> Task<std::vector<float>> {
    if (e.content == "no model") throw std::runtime_error("model down");
    co_return std::vector<float>{1, 2};
  };
  auto order = memory_write_order(store, embed, 0.92);
  struct Case {
    nlohmann::ordered_json metadata;
    std::string content;
    std::string group;
    std::size_t vector_size;
  };
  const Case cases[] = {
      {{{"memory_type", "fact"}}, "text", default_id + "\nfact", 2},
      {{{"memory_type", "fact"}, {"project", "default"}}, "text", default_id + "\nfact", 2},
      {{{"memory_type", "decision"}, {"project", "agent-mnera"}}, "text", named.id + "\ndecision", 2},
      {{{"memory_type", "fact"}, {"project", named.id}}, "text", named.id + "\nfact", 2},
      {{{"memory_type", "fact"}, {"project", "3F2B6A8E-1C4D-4E5F-9A0B-1C2D3E4F5A6B"}}, "text", some_id + "\nfact", 2},
      {{{"memory_type", "fact"}}, "no model", default_id + "\nfact", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.dump() + " " + c.content);
    auto event = event_of("o1", c.content);
    event.metadata = c.metadata;
    OrderedEvent ordered = test::run_sync(order(event));
    EXPECT_EQ(ordered.keys, std::vector<std::string>{"hash"});
    EXPECT_EQ(ordered.near_group, c.group);
    EXPECT_EQ(ordered.vector.size(), c.vector_size);
    EXPECT_NEAR(ordered.nearness, 2 * 0.92 * 0.92 - 1, 1e-9);
    EXPECT_TRUE(is_uuid(ordered.event.metadata["project"].get<std::string>()));
  }

  // Writes ordered together that name one new project resolve it once, to one id.
  auto fresh = event_of("o2");
  fresh.metadata = {{"memory_type", "fact"}, {"project", "fresh-project"}};
  auto [first, second] = test::run_sync([&]() -> Task<std::tuple<OrderedEvent, OrderedEvent>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (order(fresh) && order(fresh));
  }());
  EXPECT_EQ(first.near_group, second.near_group);
  EXPECT_EQ(first.near_group, test::run_sync(store->resolve_project_id(std::string("fresh-project"))).id + "\nfact");

  auto conversation_key = [&](nlohmann::ordered_json metadata) {
    auto event = event_of("c1");
    event.metadata = std::move(metadata);
    return test::run_sync(conversation_order()(event)).keys;
  };
  EXPECT_EQ(conversation_key({}), conversation_key({{"project", "default"}}));
  EXPECT_EQ(conversation_key({}), conversation_key({{"project", ""}}));
  EXPECT_NE(conversation_key({{"project", "a"}}), conversation_key({{"project", "b"}}));
  test::run_sync(store->close());
}

}  // namespace
}  // namespace mnera
