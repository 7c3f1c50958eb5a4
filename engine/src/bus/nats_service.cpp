#include "bus/nats_service.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <condition_variable>
#include <future>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "common/http_client.h"
#include "common/json_input.h"
#include "core/config.h"

namespace mnera {

namespace {

using namespace std::chrono_literals;

// Connect, drain and the wait for a closed connection give up after this long.
constexpr int64_t CONNECT_TIMEOUT_MS = 5000;
constexpr auto CLOSE_WAIT = 10s;
// After a stop has cancelled the running callbacks, their consumer waits this long for them to end.
constexpr auto CALLBACK_STOP_WAIT = 3s;

const char* const STREAM_SUBJECTS[] = {
    "mnera.ingest.>",        "mnera.process.extract", "mnera.process.cache", "mnera.memory.write",
    "mnera.memory.conflict", "mnera.recall.request",  "mnera.metrics.cache",
};

// The status text and the client's last error detail, with any credentials removed.
std::string describe(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail && *detail && last == status && text != detail) text += " (" + redact_url_credentials(detail) + ")";
  return text;
}

[[noreturn]] void fail(const std::string& what, natsStatus status, jsErrCode js_error = static_cast<jsErrCode>(0)) {
  std::string message = what + ": " + describe(status);
  if (js_error != 0) message += " [JetStream error " + std::to_string(static_cast<int>(js_error)) + "]";
  throw NatsError(message, status);
}

// "host:port" of a server URL, without credentials; nullopt when it does not parse.
std::optional<std::string> host_and_port(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return std::nullopt;
  return std::string(parsed->encoded_host_and_port());
}

// State the client library's callbacks reach through their closure pointer. It outlives the
// connection: it is freed only after the library reported the connection closed.
struct Hooks {
  std::string url;  // NATS_URL without credentials
  std::atomic<bool> forgotten{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;

  bool wait_closed(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return closed; });
  }
};

void on_error(natsConnection*, natsSubscription*, natsStatus status, void* /*closure*/) {
  spdlog::error("NATS client error: {}", natsStatus_GetText(status));
}

void on_disconnected(natsConnection*, void* closure) {
  auto* hooks = static_cast<Hooks*>(closure);
  if (hooks->forgotten) return;  // our own close, not a lost connection
  spdlog::warn("NATS client disconnected from {}", hooks->url);
}

void on_reconnected(natsConnection* connection, void* closure) {
  auto* hooks = static_cast<Hooks*>(closure);
  if (hooks->forgotten) {
    spdlog::info("NATS client reconnected");
    return;
  }
  char buffer[512] = {0};
  std::optional<std::string> server;
  if (natsConnection_GetConnectedUrl(connection, buffer, sizeof buffer) == NATS_OK) server = host_and_port(buffer);
  spdlog::info("NATS client reconnected to {}", server.value_or(hooks->url));
}

void on_closed(natsConnection*, void* closure) {
  auto* hooks = static_cast<Hooks*>(closure);
  spdlog::info("NATS client connection closed");
  {
    std::lock_guard lock(hooks->mutex);
    hooks->closed = true;
  }
  hooks->changed.notify_all();
}

}  // namespace

std::chrono::milliseconds redelivery_delay(std::uint64_t deliveries, std::chrono::milliseconds base,
                                           std::chrono::milliseconds cap) {
  auto delay = base;
  for (std::uint64_t i = 1; i < deliveries && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

struct BatchRun;

// A connected client and its JetStream context; closed and freed with the last reference.
struct NatsService::Client {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  std::shared_ptr<Hooks> hooks;

  ~Client() {
    if (js) jsCtx_Destroy(js);
    if (!connection) return;
    natsConnection_Close(connection);
    bool closed = hooks->wait_closed(CLOSE_WAIT);
    natsConnection_Destroy(connection);
    // The library may still call back later; its closure then stays valid.
    if (!closed) new std::shared_ptr<Hooks>(hooks);
  }
};

// One durable pull consumer and the thread that runs its loop.
struct NatsService::Consumer {
  std::string subject;
  std::string durable;
  EventCallback callback;
  EventOrderFn order;              // empty: events of one content hash keep their order
  std::shared_ptr<Client> client;  // keeps the connection of the subscription alive
  natsSubscription* subscription = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{true};
  std::mutex mutex;  // for the back-off wait, which stop interrupts
  std::condition_variable wake;
  // Callbacks failing since the last one that succeeded; touched by the consumer's thread only.
  std::uint64_t failing = 0;
  std::atomic<std::uint64_t> fetches{0};   // fetches that brought messages
  std::atomic<std::uint64_t> messages{0};  // messages they brought

  // Waits `delay` or until stopped; answers false when stopped.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, delay, [&] { return stop.load(); });
  }
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
  }
};

// One fetched event: its message, where the stream keeps it and how often it was delivered.
struct Delivered {
  natsMsg* message = nullptr;
  std::uint64_t sequence = 0;
  std::uint64_t deliveries = 1;
  MneraEventModel event;
};

// The callbacks of one fetched batch. The events are in the order of the stream; the loop orders
// them (`ordering`, see EventOrderFn), the consumer's thread links each to the earlier events it
// joins, and the loop runs them: each waits for those (`waiting`) and tells the later ones
// (`followers`) when it ended. Touched by one side at a time (the loop until a promise is kept),
// but for what `acks` guards.
struct BatchRun {
  enum class Outcome { pending, running, acknowledged, failed, held };
  std::vector<Delivered> delivered;
  std::vector<OrderedEvent> ordering;  // per event: keys, group and vector (the event itself is in `delivered`)
  std::vector<bool> ordered;           // false: ordering it failed
  std::vector<std::vector<std::size_t>> followers;
  std::vector<std::size_t> waiting;
  std::vector<std::optional<std::size_t>> held_by;  // the failed event that kept this one from running
  std::vector<Outcome> outcome;
  std::vector<std::exception_ptr> errors;
  std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;  // of the order calls, then the callbacks
  std::size_t left = 0;                                             // events not ended yet
  std::size_t to_order = 0;                                         // order calls not ended yet
  std::mutex acks;  // guards `acknowledged`, `abandoned` and the acknowledgements
  std::vector<char> acknowledged;
  bool abandoned = false;     // the consumer's thread stopped waiting: no more acknowledgements
  std::promise<void> sorted;  // ordering ended
  std::promise<void> done;    // every event ended
};

namespace {

// The default keys: the content hash (a duplicate must follow its original).
std::vector<std::string> hash_keys(const MneraEventModel& event) {
  if (event.content_hash.empty()) return {};
  return {event.content_hash};
}

// The vector scaled to length 1; empty when it has no length.
std::vector<float> unit_vector(const std::vector<float>& v) {
  double squares = 0;
  for (float x : v) squares += static_cast<double>(x) * x;
  if (squares <= 0) return {};
  const double scale = 1 / std::sqrt(squares);
  std::vector<float> unit(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) unit[i] = static_cast<float>(v[i] * scale);
  return unit;
}

// Whether two events of a group join: either has no vector, the two are not comparable, or their
// cosine similarity reaches the nearness.
bool near(const std::vector<float>& a, const std::vector<float>& b, double nearness) {
  if (a.empty() || b.empty() || a.size() != b.size()) return true;
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  return dot >= nearness;
}

// Links every event of the run to the last earlier event of each of its keys and to every earlier
// event of its group that it is near (see OrderedEvent); an event whose ordering failed is followed
// by every later one. Runs on the consumer's thread (the nearness takes CPU time).
void link_events(BatchRun& run) {
  const std::size_t count = run.delivered.size();
  run.followers.assign(count, {});
  run.waiting.assign(count, 0);
  std::unordered_map<std::string_view, std::size_t> last_of_key;
  std::unordered_map<std::string_view, std::vector<std::size_t>> of_group;
  std::vector<std::vector<float>> unit(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!run.ordering[i].near_group.empty()) unit[i] = unit_vector(run.ordering[i].vector);
  }
  std::optional<std::size_t> last_unordered;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::size_t> before;
    if (last_unordered) before.push_back(*last_unordered);
    const OrderedEvent& mine = run.ordering[i];
    if (!run.ordered[i]) {
      for (std::size_t j = last_unordered ? *last_unordered + 1 : 0; j < i; ++j) before.push_back(j);
      last_unordered = i;
    } else {
      for (const std::string& key : mine.keys) {
        auto [it, added] = last_of_key.try_emplace(key, i);
        if (!added) {
          before.push_back(it->second);
          it->second = i;
        }
      }
      if (!mine.near_group.empty()) {
        auto& group = of_group[mine.near_group];
        for (std::size_t j : group) {
          if (near(unit[i], unit[j], std::min(mine.nearness, run.ordering[j].nearness))) before.push_back(j);
        }
        group.push_back(i);
      }
    }
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    for (std::size_t j : before) run.followers[j].push_back(i);
    run.waiting[i] = before.size();
  }
}

template <class ConsumerT>
void start_event(const std::shared_ptr<ConsumerT>& consumer, const asio::any_io_executor& loop,
                 const std::shared_ptr<BatchRun>& run, std::size_t i);

// Ends event `i` (`error` null: its callback succeeded, and it is acknowledged at once), then
// starts or holds the events that waited for it. Runs on the loop.
template <class ConsumerT>
void end_event(const std::shared_ptr<ConsumerT>& consumer, const asio::any_io_executor& loop,
               const std::shared_ptr<BatchRun>& run, std::size_t i, std::exception_ptr error) {
  std::vector<std::pair<std::size_t, std::exception_ptr>> ending{{i, std::move(error)}};
  while (!ending.empty()) {
    auto [at, failure] = std::move(ending.back());
    ending.pop_back();
    auto& outcome = run->outcome[at];
    if (outcome == BatchRun::Outcome::pending || outcome == BatchRun::Outcome::running) {
      if (failure) {
        outcome = BatchRun::Outcome::failed;
        run->errors[at] = failure;
      } else {
        // Acknowledged now, not after the batch: the event is stored, and another engine that
        // shares the consumer must not be handed it again.
        std::lock_guard lock(run->acks);
        if (!run->abandoned && natsMsg_Ack(run->delivered[at].message, nullptr) == NATS_OK) {
          outcome = BatchRun::Outcome::acknowledged;
          run->acknowledged[at] = 1;
        } else {
          outcome = BatchRun::Outcome::failed;
        }
      }
    }
    const bool passed = outcome == BatchRun::Outcome::acknowledged;
    for (std::size_t next : run->followers[at]) {
      if (!passed && !run->held_by[next]) run->held_by[next] = run->held_by[at].value_or(at);
      if (--run->waiting[next] > 0) continue;
      if (run->held_by[next]) {
        run->outcome[next] = BatchRun::Outcome::held;
        ending.emplace_back(next, nullptr);
      } else if (!run->ordered[next]) {
        ending.emplace_back(next, run->errors[next]);
      } else {
        start_event(consumer, loop, run, next);
      }
    }
    if (--run->left == 0) run->done.set_value();
  }
}

template <class ConsumerT>
void start_event(const std::shared_ptr<ConsumerT>& consumer, const asio::any_io_executor& loop,
                 const std::shared_ptr<BatchRun>& run, std::size_t i) {
  if (consumer->stop) {
    // Stopping: what has not started is left for the next delivery.
    end_event(consumer, loop, run, i, std::make_exception_ptr(std::runtime_error("the bus is closing")));
    return;
  }
  run->outcome[i] = BatchRun::Outcome::running;
  run->cancels[i] = std::make_unique<asio::cancellation_signal>();
  // The callback and the event are copied into the task: they outlive nothing else.
  auto handle = [](EventCallback fn, MneraEventModel event) -> Task<void> { co_await fn(std::move(event)); };
  asio::co_spawn(
      loop, handle(consumer->callback, run->delivered[i].event),
      asio::bind_cancellation_slot(run->cancels[i]->slot(), [consumer, loop, run, i](std::exception_ptr error) {
        end_event(consumer, loop, run, i, std::move(error));
      }));
}

// Starts every event that waits for none. Runs on the loop.
template <class ConsumerT>
void start_batch(const std::shared_ptr<ConsumerT>& consumer, const asio::any_io_executor& loop,
                 const std::shared_ptr<BatchRun>& run) {
  for (std::size_t i = 0; i < run->delivered.size(); ++i) {
    if (run->waiting[i] > 0 || run->outcome[i] != BatchRun::Outcome::pending) continue;
    if (run->ordered[i]) {
      start_event(consumer, loop, run, i);
    } else {
      // Its ordering failed: it ends at once, failed, and holds whatever follows it.
      end_event(consumer, loop, run, i, run->errors[i]);
    }
  }
}

Task<void> order_one(EventOrderFn order, std::shared_ptr<BatchRun> run, std::size_t i) {
  try {
    OrderedEvent ordered = co_await order(run->delivered[i].event);
    run->delivered[i].event = std::move(ordered.event);
    run->ordering[i] = std::move(ordered);
    run->ordered[i] = true;
  } catch (...) {
    run->errors[i] = std::current_exception();
  }
}

// Waits on the consumer's thread for one step of a batch. After a stop request what runs gets
// CONSUMER_STOP_GRACE to end, is then cancelled, and waited for a little longer only: answers
// false when it was not done by then (the batch is then abandoned).
struct StopClock {
  std::optional<std::chrono::steady_clock::time_point> cancel_at, give_up_at;
  std::chrono::steady_clock::time_point progress_at;
};
template <class ConsumerT>
bool wait_for_step(const std::shared_ptr<ConsumerT>& consumer, const asio::any_io_executor& loop,
                   const NatsService::Tuning& tuning, const std::shared_ptr<BatchRun>& run, std::future<void>& step,
                   StopClock& clock) {
  while (step.wait_for(50ms) != std::future_status::ready) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= clock.progress_at) {
      // Events that wait behind others, or run long, are not yet acknowledged: the server is told
      // that they are in progress, lest it hand them over again when its acknowledgement wait ends.
      std::lock_guard lock(run->acks);
      for (std::size_t i = 0; i < run->delivered.size(); ++i) {
        if (!run->acknowledged[i]) natsMsg_InProgress(run->delivered[i].message, nullptr);
      }
      clock.progress_at = now + tuning.progress_every;
    }
    if (!consumer->stop) continue;
    if (!clock.cancel_at) clock.cancel_at = now + CONSUMER_STOP_GRACE;
    if (!clock.give_up_at && now >= *clock.cancel_at) {
      asio::post(loop, [run] {
        for (auto& cancel : run->cancels) {
          if (cancel) cancel->emit(asio::cancellation_type::terminal);
        }
      });
      clock.give_up_at = now + CALLBACK_STOP_WAIT;
    }
    if (clock.give_up_at && now >= *clock.give_up_at) {
      std::lock_guard lock(run->acks);
      run->abandoned = true;
      return false;
    }
  }
  return true;
}

// Orders the events of the batch, links them and runs their callbacks (see NatsService); each
// event is acknowledged as its callback succeeds. Answers once all ended, or the batch was
// abandoned after a stop request (see wait_for_step).
template <class ConsumerT>
std::shared_ptr<BatchRun> run_callbacks(const std::shared_ptr<ConsumerT>& consumer, asio::any_io_executor loop,
                                        const NatsService::Tuning& tuning, std::vector<Delivered> delivered) {
  auto run = std::make_shared<BatchRun>();
  const std::size_t count = delivered.size();
  run->delivered = std::move(delivered);
  run->ordering.resize(count);
  run->ordered.assign(count, false);
  run->held_by.resize(count);
  run->outcome.assign(count, BatchRun::Outcome::pending);
  run->errors.resize(count);
  run->cancels.resize(count);
  run->acknowledged.assign(count, 0);
  run->left = count;
  auto sorted = run->sorted.get_future();
  auto finished = run->done.get_future();
  asio::post(loop, [consumer, loop, run] {
    if (consumer->stop || !consumer->order) {
      for (std::size_t i = 0; i < run->delivered.size(); ++i) {
        run->ordering[i].keys = hash_keys(run->delivered[i].event);
        run->ordered[i] = true;
      }
      run->sorted.set_value();
      return;
    }
    run->to_order = run->delivered.size();
    for (std::size_t i = 0; i < run->delivered.size(); ++i) {
      run->cancels[i] = std::make_unique<asio::cancellation_signal>();
      asio::co_spawn(loop, order_one(consumer->order, run, i),
                     asio::bind_cancellation_slot(run->cancels[i]->slot(), [run](std::exception_ptr) {
                       if (--run->to_order == 0) run->sorted.set_value();
                     }));
    }
  });
  StopClock clock;
  clock.progress_at = std::chrono::steady_clock::now() + tuning.progress_every;
  if (!wait_for_step(consumer, loop, tuning, run, sorted, clock)) return run;
  link_events(*run);
  asio::post(loop, [consumer, loop, run] { start_batch(consumer, loop, run); });
  wait_for_step(consumer, loop, tuning, run, finished, clock);
  return run;
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Negatively acknowledges `message`, with a delay that grows with the number of deliveries.
template <class ConsumerT>
void refuse(const std::shared_ptr<ConsumerT>& consumer, const NatsService::Tuning& tuning, natsMsg* message,
            std::uint64_t deliveries) {
  auto delay = redelivery_delay(deliveries, tuning.redelivery_base, tuning.redelivery_cap);
  natsStatus status = natsMsg_NakWithDelay(message, delay.count(), nullptr);
  // Without the negative acknowledgement the server delivers the event again once its
  // acknowledgement wait has passed; the loop goes on.
  if (status != NATS_OK && !consumer->stop) {
    spdlog::warn("NATS negative acknowledgement on {} failed: {}", consumer->durable, describe(status));
  }
}

// Handles one fetched batch: decodes every body (a bad one is refused at once), puts the events in
// the order of the stream, runs the callbacks (see run_callbacks; each event is acknowledged when
// its callback succeeded) and negatively acknowledges the rest. An event held back by a failed
// one is delivered again no sooner than that one. A run of failing callbacks (a store that is
// away, say) is logged once when it begins and once when it ends, not once per event.
template <class ConsumerT>
void handle_batch(const std::shared_ptr<ConsumerT>& consumer, asio::any_io_executor loop,
                  const NatsService::Tuning& tuning, natsMsgList& list) {
  std::vector<Delivered> delivered;
  for (int i = 0; i < list.Count; ++i) {
    Delivered d;
    d.message = list.Msgs[i];
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, d.message) == NATS_OK) {
      d.sequence = meta->Sequence.Stream;
      d.deliveries = meta->NumDelivered;
      jsMsgMetaData_Destroy(meta);
    }
    try {
      std::string body(natsMsg_GetData(d.message), static_cast<std::size_t>(natsMsg_GetDataLength(d.message)));
      d.event = MneraEventModel::from_json(parse_json_input(body));
    } catch (const std::exception&) {
      refuse(consumer, tuning, d.message, d.deliveries);
      continue;
    }
    delivered.push_back(std::move(d));
  }
  if (delivered.empty()) return;
  // A message delivered again comes after newer ones; the stream's order is its sequence.
  std::stable_sort(delivered.begin(), delivered.end(),
                   [](const Delivered& a, const Delivered& b) { return a.sequence < b.sequence; });
  auto run = run_callbacks(consumer, loop, tuning, std::move(delivered));
  {
    std::lock_guard lock(run->acks);
    if (run->abandoned) {
      // Stopping, and callbacks still run: all but what was acknowledged comes again.
      for (std::size_t i = 0; i < run->delivered.size(); ++i) {
        if (!run->acknowledged[i]) refuse(consumer, tuning, run->delivered[i].message, run->delivered[i].deliveries);
      }
      return;
    }
  }
  std::uint64_t failed = 0, succeeded = 0;
  std::exception_ptr first_error;
  for (std::size_t i = 0; i < run->delivered.size(); ++i) {
    const auto outcome = run->outcome[i];
    if (outcome == BatchRun::Outcome::acknowledged) {
      ++succeeded;
      continue;
    }
    if (outcome == BatchRun::Outcome::failed && run->errors[i]) {
      ++failed;
      if (!first_error) first_error = run->errors[i];
    }
    std::uint64_t deliveries = run->delivered[i].deliveries;
    if (auto by = run->held_by[i]) deliveries = std::max(deliveries, run->delivered[*by].deliveries);
    refuse(consumer, tuning, run->delivered[i].message, deliveries);
  }
  if (consumer->stop) return;
  if (failed > 0 && consumer->failing == 0) {
    spdlog::warn("NATS consumer {} cannot handle its events; they are delivered again until it can: {}",
                 consumer->durable, error_text(first_error));
  }
  consumer->failing += failed;
  if (succeeded > 0 && failed == 0 && consumer->failing > 0) {
    spdlog::info("NATS consumer {} handles its events again, after {} failed deliveries", consumer->durable,
                 consumer->failing);
    consumer->failing = 0;
  }
}

template <class ConsumerT>
void consume(std::shared_ptr<ConsumerT> consumer, asio::any_io_executor loop, NatsService::Tuning tuning,
             int64_t poll_ms) {
  std::string failure;
  auto retry = tuning.retry_base;
  bool warned = false;
  while (!consumer->stop) {
    natsMsgList list{};
    jsErrCode js_error = static_cast<jsErrCode>(0);
    natsStatus status = natsSubscription_Fetch(&list, consumer->subscription, NATS_FETCH_BATCH, poll_ms, &js_error);
    if (consumer->stop) {
      natsMsgList_Destroy(&list);
      break;
    }
    if (status == NATS_TIMEOUT) continue;  // nothing arrived within the poll time
    if (status == NATS_INVALID_SUBSCRIPTION || status == NATS_CONNECTION_CLOSED) {
      failure = describe(status);
      break;
    }
    if (status != NATS_OK) {
      // Lost connection, missed heartbeat, no responders while the server restarts: wait, retry.
      if (!warned) spdlog::warn("NATS fetch for {} failed, retrying: {}", consumer->durable, describe(status));
      warned = true;
      if (!consumer->pause(retry)) break;
      retry = std::min(retry * 2, tuning.retry_cap);
      continue;
    }
    if (warned) spdlog::info("NATS fetch for {} works again", consumer->durable);
    warned = false;
    retry = tuning.retry_base;
    consumer->fetches.fetch_add(1);
    consumer->messages.fetch_add(static_cast<std::uint64_t>(list.Count));
    handle_batch(consumer, loop, tuning, list);
    natsMsgList_Destroy(&list);
  }
  consumer->running = false;
  if (!failure.empty() && !consumer->stop) {
    spdlog::error("NATS pull consumer stopped unexpectedly: {} on {}: {}", consumer->durable, consumer->subject,
                  failure);
  }
}

void ensure_stream(jsCtx* js) {
  const std::string name(NATS_STREAM_NAME);
  jsStreamInfo* info = nullptr;
  jsErrCode js_error = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, js, name.c_str(), nullptr, &js_error);
  if (status == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return;  // used as it is
  }
  if (status != NATS_NOT_FOUND && js_error != JSStreamNotFoundErr) fail("NATS stream lookup failed", status, js_error);
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  config.Subjects = const_cast<const char**>(STREAM_SUBJECTS);
  config.SubjectsLen = static_cast<int>(std::size(STREAM_SUBJECTS));
  config.Retention = js_WorkQueuePolicy;
  config.Storage = js_FileStorage;
  config.MaxAge = int64_t(86400) * 1000 * 1000 * 1000;  // nanoseconds
  config.Replicas = 1;
  js_error = static_cast<jsErrCode>(0);
  status = js_AddStream(&info, js, &config, nullptr, &js_error);
  if (status == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return;
  }
  if (js_error == JSStreamNameExistErr) return;  // another engine made it meanwhile
  fail("NATS stream creation failed", status, js_error);
}

}  // namespace

NatsService::NatsService(asio::any_io_executor loop, std::shared_ptr<const MneraEngineSettings> settings, Tuning tuning)
    : loop_(std::move(loop)),
      settings_(settings ? std::move(settings) : std::make_shared<const MneraEngineSettings>()),
      tuning_(tuning),
      url_(settings_->nats_url) {}

NatsService::NatsService(asio::any_io_executor loop, std::shared_ptr<const MneraEngineSettings> settings)
    : NatsService(std::move(loop), std::move(settings), Tuning{}) {}

NatsService::~NatsService() {
  for (auto& consumer : consumers_) consumer->request_stop();
  for (auto& consumer : consumers_) {
    if (consumer->thread.joinable()) consumer->thread.join();
    if (consumer->subscription) natsSubscription_Destroy(consumer->subscription);
  }
}

std::shared_ptr<NatsService::Client> NatsService::ensure_client() {
  std::lock_guard lock(mutex_);
  if (client_ && !natsConnection_IsClosed(client_->connection)) return client_;
  if (client_) client_->hooks->forgotten = true;
  client_.reset();

  auto client = std::make_shared<Client>();
  client->hooks = std::make_shared<Hooks>();
  client->hooks->url = redact_url_credentials(url_);
  Hooks* closure = client->hooks.get();
  natsOptions* options = nullptr;
  natsStatus status = natsOptions_Create(&options);
  if (status == NATS_OK) status = natsOptions_SetURL(options, url_.c_str());
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, CONNECT_TIMEOUT_MS);
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);  // reconnect for ever
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 250);
  if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, on_error, closure);
  if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, on_disconnected, closure);
  if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, on_reconnected, closure);
  if (status == NATS_OK) status = natsOptions_SetClosedCB(options, on_closed, closure);
  if (status != NATS_OK) {
    natsOptions_Destroy(options);
    fail("NATS client options for " + client->hooks->url + " refused", status);
  }
  status = natsConnection_Connect(&client->connection, options);
  natsOptions_Destroy(options);
  if (status != NATS_OK) {
    client->connection = nullptr;
    fail("NATS connect to " + client->hooks->url + " failed", status);
  }
  status = natsConnection_JetStream(&client->js, client->connection, nullptr);
  if (status != NATS_OK) fail("NATS JetStream context", status);
  client_ = client;
  return client;
}

Task<void> NatsService::connect() {
  auto job = [this] {
    auto client = ensure_client();
    // A client that lost its server is kept (the library reconnects it), but the bus is not
    // usable meanwhile, which the health probe must tell.
    if (natsConnection_IsReconnecting(client->connection)) {
      throw NatsError("NATS connection to " + client->hooks->url + " is lost; reconnecting",
                      NATS_CONNECTION_DISCONNECTED);
    }
  };
  co_await run_blocking(std::move(job));
}

Task<void> NatsService::publish_event(std::string subject, MneraEventModel event) {
  auto job = [this, subject = std::move(subject), body = event.to_json().dump()] {
    auto client = ensure_client();
    jsPubAck* ack = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    natsStatus status =
        js_Publish(&ack, client->js, subject.c_str(), body.data(), static_cast<int>(body.size()), nullptr, &js_error);
    if (ack) jsPubAck_Destroy(ack);
    if (status != NATS_OK) fail("NATS publish on " + subject + " failed", status, js_error);
  };
  co_await run_blocking(std::move(job));
}

Task<void> NatsService::start_pull_consumer(std::string subject, std::string durable, EventCallback callback,
                                            EventOrderFn order) {
  auto consumer = std::make_shared<Consumer>();
  consumer->subject = std::move(subject);
  consumer->durable = std::move(durable);
  consumer->callback = std::move(callback);
  consumer->order = std::move(order);
  auto job = [this, consumer] {
    auto client = ensure_client();
    ensure_stream(client->js);
    const std::string stream(NATS_STREAM_NAME);
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = stream.c_str();
    jsErrCode js_error = static_cast<jsErrCode>(0);
    natsStatus status = js_PullSubscribe(&consumer->subscription, client->js, consumer->subject.c_str(),
                                         consumer->durable.c_str(), nullptr, &options, &js_error);
    if (status != NATS_OK) {
      consumer->subscription = nullptr;
      fail("NATS pull consumer " + consumer->durable + " on " + consumer->subject, status, js_error);
    }
    consumer->client = client;
  };
  co_await run_blocking(std::move(job));
  auto poll_ms = std::max<int64_t>(1, static_cast<int64_t>(settings_->consumer_poll_timeout_seconds * 1000.0));
  consumer->thread = std::thread(consume<Consumer>, consumer, loop_, tuning_, poll_ms);
  consumers_.push_back(consumer);
}

Task<void> NatsService::close() {
  auto consumers = std::move(consumers_);
  consumers_.clear();
  // Each consumer's thread lets its running callbacks end, or cancels them (see run_callbacks).
  for (auto& consumer : consumers) consumer->request_stop();
  auto job = [this, consumers = std::move(consumers)]() mutable {
    for (auto& consumer : consumers) {
      if (consumer->thread.joinable()) consumer->thread.join();
      // Destroying (not unsubscribing) keeps the durable consumer on the server.
      if (consumer->subscription) natsSubscription_Destroy(consumer->subscription);
      consumer->subscription = nullptr;
      consumer->client.reset();
    }
    std::shared_ptr<Client> client;
    {
      std::lock_guard lock(mutex_);
      client = std::move(client_);
      client_.reset();
    }
    if (!client) return;
    client->hooks->forgotten = true;
    if (natsConnection_IsClosed(client->connection)) return;
    auto skip = [] { spdlog::info("Skipping NATS drain while connection is reconnecting during shutdown"); };
    if (natsConnection_IsReconnecting(client->connection)) return skip();
    natsStatus status = natsConnection_DrainTimeout(client->connection, CONNECT_TIMEOUT_MS);
    if (status != NATS_OK) {
      if (natsConnection_IsReconnecting(client->connection)) return skip();
      fail("NATS drain failed", status);
    }
    client->hooks->wait_closed(CLOSE_WAIT);  // the drain ends by closing the connection
  };
  co_await run_blocking(std::move(job));
}

NatsService::ConsumerCounts NatsService::consumer_counts() const {
  ConsumerCounts counts;
  for (const auto& consumer : consumers_) {
    counts.fetches += consumer->fetches.load();
    counts.messages += consumer->messages.load();
  }
  return counts;
}

std::size_t NatsService::running_consumers() const {
  return static_cast<std::size_t>(
      std::count_if(consumers_.begin(), consumers_.end(), [](const auto& c) { return c->running.load(); }));
}

}  // namespace mnera
