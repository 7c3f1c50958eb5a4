// Start-up, serving and shutdown of the engine process, in a fixed order.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spdlog/spdlog.h>
#include <thread>

#include "api/http/application.h"
#include "api/http/event_broadcaster.h"
#include "api/http/http_server.h"
#include "api/http/middleware.h"
#include "api/routes/diagnostics_hook.h"
#include "common/time_iso.h"
#include "core/models.h"
#include "model/tollvex_client.h"
#include "runtime/bus_wiring.h"
#include "runtime/http_setup.h"
#include "runtime/lifespan.h"
#include "runtime/route_wiring.h"
#include "runtime/runtime_services.h"
#include "runtime/watcher_wiring.h"
#include "sessions/connections.h"
#include "sessions/diagnostics.h"
#include "store/memory_store.h"
#include "upkeep/launch_backup.h"
#include "upkeep/wal_maintenance.h"
#include "vectors/orphan_sweep.h"

namespace mnera {

namespace {

// A blocking job on a thread of its own, whose end the event loop can await with a limit.
class BackgroundJob {
 public:
  BackgroundJob(asio::any_io_executor loop, std::function<void()> job) : state_(std::make_shared<State>(loop)) {
    thread_ = std::thread([state = state_, job = std::move(job)] {
      job();
      asio::post(state->loop, [state] {
        state->done = true;
        state->timer.cancel();
      });
    });
  }
  ~BackgroundJob() {
    if (thread_.joinable()) thread_.detach();  // only when the wait limit ran out
  }
  // Waits for the job to end, at most `limit`.
  Task<void> wait_for(std::chrono::seconds limit) {
    auto state = state_;
    if (!state->done) {
      state->timer.expires_after(limit);
      boost::system::error_code ec;
      co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (state->done && thread_.joinable()) thread_.join();
  }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : loop(executor), timer(executor) {}
    asio::any_io_executor loop;
    asio::steady_timer timer;
    bool done = false;  // touched on the loop only
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Tasks of the loop that live until shutdown cancels them; an error that ends one is logged.
class MaintenanceTasks {
 public:
  void spawn(asio::any_io_executor loop, std::string name, Task<void> task) {
    if (!state_) state_ = std::make_shared<State>(loop);
    auto entry = std::make_shared<Entry>();
    entries_.push_back(entry);
    ++state_->running;
    // The entry (and its signal, which the task's slot points into) lives until the task ends.
    asio::co_spawn(
        loop, std::move(task),
        asio::bind_cancellation_slot(entry->signal.slot(), [name, entry, state = state_](std::exception_ptr error) {
          --state->running;
          state->ended.cancel();
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted)
              spdlog::error("Background task {} failed: {}", name, e.what());
          } catch (const std::exception& e) {
            spdlog::error("Background task {} failed: {}", name, e.what());
          }
        }));
  }
  // Cancels every task and waits for them to end, at most `limit`: a task inside a step that
  // cannot be interrupted (a database call on a worker thread) ends with that step, on its own.
  Task<void> cancel_all(std::chrono::milliseconds limit) {
    for (auto& entry : entries_) entry->signal.emit(asio::cancellation_type::all);
    if (!state_) co_return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (state_->running > 0 && std::chrono::steady_clock::now() < deadline) {
      state_->ended.expires_at(deadline);
      boost::system::error_code ignored;
      co_await state_->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  struct Entry {
    asio::cancellation_signal signal;
  };
  struct State {
    explicit State(asio::any_io_executor loop) : ended(loop) {}
    int running = 0;
    asio::steady_timer ended;  // cancelled whenever a task ends
  };
  std::vector<std::shared_ptr<Entry>> entries_;
  std::shared_ptr<State> state_;
};

Task<void> warm_up_embeddings(std::shared_ptr<TollvexClient> client) {
  try {
    auto result = co_await client->embeddings_check();
    bool ok = result.is_object() && result.value("ok", nlohmann::ordered_json(false)) == true;
    if (!ok) spdlog::warn("Embedding warm-up failed: {}", result.dump());
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    spdlog::warn("Embedding warm-up errored: {}", e.what());
  } catch (const std::exception& e) {
    spdlog::warn("Embedding warm-up errored: {}", e.what());
  }
}

Task<void> final_checkpoint(std::string db_path, bool log_failure) {
  try {
    co_await checkpoint_async(db_path);
  } catch (const std::exception& e) {
    if (log_failure) spdlog::warn("Final WAL checkpoint failed: {}", e.what());
  }
}

bool is_stop(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

std::chrono::milliseconds seconds_setting(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(seconds, 0.0, 1e9) * 1000.0));
}

Task<void> sweep_vectors_without_rows(const RuntimeServices& runtime) {
  try {
    OrphanSweepResult swept =
        co_await sweep_orphan_vectors(*runtime.memory_store, *runtime.vector_store, now_utc(),
                                      seconds_setting(runtime.settings->vector_orphan_grace_seconds));
    if (swept.memory_vectors_removed + swept.cache_vectors_removed > 0)
      spdlog::info("Removed {} memory vector(s) and {} cache vector(s) without rows", swept.memory_vectors_removed,
                   swept.cache_vectors_removed);
  } catch (const boost::system::system_error& e) {
    if (is_stop(e)) throw;
    spdlog::warn("Vectors without rows were not swept: {}", e.what());
  } catch (const std::exception& e) {
    spdlog::warn("Vectors without rows were not swept: {}", e.what());
  }
}

Task<void> give_rows_their_vectors(const RuntimeServices& runtime) {
  try {
    auto client = runtime.ollama_client;
    // Named: see run_on in common/async.h about temporaries inside co_await.
    std::function<Task<std::vector<float>>(std::string)> embed = [client](std::string text) {
      return client->embed(std::move(text));
    };
    VectorRepairResult repaired =
        co_await repair_rows_without_vectors(*runtime.memory_store, *runtime.vector_store, std::move(embed));
    if (repaired.vectors_written > 0)
      spdlog::info("Gave {} memory row(s) without a vector their vector", repaired.vectors_written);
    if (!repaired.stopped_by.empty())
      spdlog::warn("{} memory row(s) still have no vector: {}",
                   repaired.rows_without_vectors - repaired.vectors_written, repaired.stopped_by);
  } catch (const boost::system::system_error& e) {
    if (is_stop(e)) throw;
    spdlog::warn("Memory rows without vectors were not looked for: {}", e.what());
  } catch (const std::exception& e) {
    spdlog::warn("Memory rows without vectors were not looked for: {}", e.what());
  }
}

// The upkeep of a server-mode vector index, which needs the index, the database and the model
// service: it runs once the engine listens (a service that does not answer must not hold up the
// start or the stop), once more when the sweep's grace has passed (for the vectors that a stop
// just before this start left behind, a SIGKILL between a write's vector and its row), then on
// the settings' interval (none when 0).
Task<void> vector_upkeep(std::shared_ptr<RuntimeServices> runtime) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto grace = seconds_setting(runtime->settings->vector_orphan_grace_seconds);
  const auto interval = seconds_setting(runtime->settings->vector_upkeep_interval_seconds);
  std::chrono::milliseconds wait = grace + std::max(grace / 10, std::chrono::milliseconds(100));
  for (int run = 0;; ++run) {
    co_await sweep_vectors_without_rows(*runtime);
    co_await give_rows_their_vectors(*runtime);
    if (run > 0) {
      if (interval.count() == 0) co_return;
      wait = interval;
    }
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Raises the soft limit of open files to the hard one; answers the limit now in force.
rlim_t raise_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Connections may use the descriptors that the database, logs and model clients leave free.
std::size_t connection_cap(rlim_t file_limit, std::size_t wanted) {
  constexpr rlim_t RESERVED = 128;
  if (file_limit == RLIM_INFINITY) return wanted;
  rlim_t available = file_limit > 2 * RESERVED ? file_limit - RESERVED : file_limit / 2;
  return std::min<std::size_t>(wanted, available);
}

// HTTP connections and live sessions, with as many sessions again that are closing, share the
// free descriptors; when they are too few, each bound shrinks in proportion.
void fit_to_file_limit(ServerOptions& options, rlim_t file_limit) {
  const std::size_t wanted = options.max_connections + 2 * options.max_live_sessions;
  const std::size_t cap = connection_cap(file_limit, wanted);
  if (cap >= wanted) return;
  options.max_live_sessions = std::max<std::size_t>(options.max_live_sessions * cap / wanted, 1);
  options.max_connections = std::max<std::size_t>(cap - std::min(cap, 2 * options.max_live_sessions), 1);
}

// The bytes that requests in flight may hold together: MNERA_MAX_BYTES_IN_FLIGHT when it is a
// positive whole number, else a default that lets one archive upload of the largest size through
// with room for what its import unpacks.
std::uint64_t bytes_in_flight_limit() {
  constexpr std::uint64_t DEFAULT_LIMIT = 1536ull << 20;
  const char* text = std::getenv("MNERA_MAX_BYTES_IN_FLIGHT");
  if (!text || !*text) return DEFAULT_LIMIT;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || text[0] == '-') {
    spdlog::warn("MNERA_MAX_BYTES_IN_FLIGHT '{}' is not a positive whole number; using {}", text, DEFAULT_LIMIT);
    return DEFAULT_LIMIT;
  }
  return value;
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

Task<void> start_background_work(std::shared_ptr<RuntimeServices> runtime, AppState& state, asio::any_io_executor loop,
                                 MaintenanceTasks& tasks, std::unique_ptr<BackgroundJob>& backup, bool embedded,
                                 bool database_at_launch, std::string db_path, std::function<bool()> stopped);

// The stop signal, as start-up and serving see it.
struct StopRequest {
  explicit StopRequest(asio::any_io_executor loop) : wake(loop, asio::steady_timer::time_point::max()) {}
  int signal_number = 0;  // 0 until a stop signal arrived
  bool serving = false;
  asio::steady_timer wake;  // cancelled by the signal
};

// `cancel_start_up` is bound to this coroutine: a stop during start-up cancels what start-up waits
// for.
Task<int> lifespan(EngineOptions options, asio::cancellation_signal& cancel_start_up) {
  auto loop = co_await asio::this_coro::executor;
  // A stop signal is caught from here on, so a supervisor may stop the engine as soon as it says
  // that it listens (or earlier): a signal that arrives during start-up cancels what start-up
  // waits for (peers, the bus) and goes on to a clean shutdown at once, never to the default
  // action that ends the process without one.
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  auto stop = std::make_shared<StopRequest>(loop);
  signals.async_wait([stop, &cancel_start_up](const boost::system::error_code& error, int signal_number) {
    if (error) return;
    stop->signal_number = signal_number;
    if (!stop->serving) cancel_start_up.emit(asio::cancellation_type::terminal);
    stop->wake.cancel();
  });

  // 1-2. The runtime and the application state.
  auto runtime = build_runtime(loop);
  AppState state;
  state.settings = runtime->settings;
  state.runtime = runtime;
  state.byte_budget = make_byte_budget(bytes_in_flight_limit());
  state.broadcaster = std::make_shared<EventBroadcaster>();
  const bool embedded = runtime->settings->is_embedded();
  const std::string db_path = embedded ? runtime->settings->sqlite_db_path() : std::string();
  // Settled now, before anything can create the file: the launch backup copies the database that
  // was there at launch, however late its thread gets to it, and a fresh data folder has nothing to
  // sweep.
  std::error_code unreadable;
  const bool database_at_launch = embedded && std::filesystem::is_regular_file(db_path, unreadable);

  // 3. Crash reporting (nothing happens unless the user opted in); a bad setting only warns.
  try {
    init_sentry_if_enabled("mnera-engine");
  } catch (const std::exception& e) {
    spdlog::warn("Crash reporting not started: {}", e.what());
  }

  // The listener is bound before any background task starts: a port in use ends start-up here,
  // with nothing left running that would keep the process alive or outlive this frame.
  Router router;
  register_all_routes(router, state);
  auto app = std::make_shared<Application>(std::move(router), AccessPolicy::from_environment(options.host));
  app->set_crash_hook(diagnostics_crash_hook());
  if (!is_loopback_host(options.host) && !app->policy().key_required())
    spdlog::warn(
        "Listening on {} without MNERA_API_KEY: anyone who can reach this address can read and write "
        "every memory. Set MNERA_API_KEY or bind 127.0.0.1.",
        options.host);
  ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  fit_to_file_limit(server_options, raise_file_limit());
  auto http_server = make_http_server(loop, app, state, server_options);
  HttpServer& server = *http_server;
  server.listen();

  MaintenanceTasks tasks;
  std::unique_ptr<BackgroundJob> backup;
  // Named: see run_on in common/async.h about temporaries inside co_await.
  std::function<bool()> stopped = [stop] { return stop->signal_number != 0; };
  try {
    co_await start_background_work(runtime, state, loop, tasks, backup, embedded, database_at_launch, db_path,
                                   std::move(stopped));
  } catch (...) {
    // What a stop cancelled ends start-up; any other failure ends the engine.
    if (!stop->signal_number) throw;
  }

  if (!stop->signal_number) {
    // 9. Serve (the listener was bound before anything started).
    server.start();
    std::printf("Listening on http://%s:%u\n", options.host.c_str(), static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    spdlog::info("{} {} listening on http://{}:{}", ENGINE_TITLE, ENGINE_VERSION, options.host, server.port());
    stop->serving = true;
    // The server-mode index is kept once the engine listens, cancelled by the stop like the others.
    if (!embedded) tasks.spawn(loop, "vector index upkeep", vector_upkeep(runtime));
    boost::system::error_code woken;
    co_await stop->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
  // A stop during start-up left this coroutine cancelled: the shutdown's own waits must not be.
  co_await asio::this_coro::reset_cancellation_state();
  spdlog::info("Signal {} received; shutting down", stop->signal_number);

  // Running scans end now and answer, rather than hold their connections and the blocking pool
  // through the server's stop and the closing of the stores.
  state.stopping->store(true);
  co_await server.stop();
  co_await tasks.cancel_all(std::chrono::milliseconds(1500));
  if (backup) co_await backup->wait_for(std::chrono::seconds(30));
  co_await close_runtime(runtime);
  if (embedded) co_await final_checkpoint(db_path, /*log_failure=*/true);
  shutdown_diagnostics();
  co_return 0;
}

// Start-up steps 4 to 8, after the listener is bound and before it serves; ends early once
// `stopped()`.
Task<void> start_background_work(std::shared_ptr<RuntimeServices> runtime, AppState& state, asio::any_io_executor loop,
                                 MaintenanceTasks& tasks, std::unique_ptr<BackgroundJob>& backup, bool embedded,
                                 bool database_at_launch, std::string db_path, std::function<bool()> stopped) {
  // Vectors left without rows by a stop between a write's two commits go before anything writes.
  // A data folder without a database has none (and gets no database from the sweep). A server's
  // index is swept once the engine listens (vector_upkeep).
  if (embedded && database_at_launch) co_await sweep_vectors_without_rows(*runtime);

  // 4. Warm-up of the embeddings, not awaited.
  if (runtime->settings->warmup_embeddings_on_startup)
    tasks.spawn(loop, "embedding warm-up", warm_up_embeddings(runtime->ollama_client));

  // 5. Well-known peers (the environment may replace the table and gateway); never fails start-up.
  auto discovery = discovery_options_from_environment();
  discovery.settings = runtime->settings;
  auto peers = co_await discover_connections(nullptr, std::move(discovery));
  if (!peers.empty()) {
    std::string ids;
    for (const auto& peer : peers) ids += (ids.empty() ? "" : ", ") + peer.connection_id;
    spdlog::info("Connection discovery found {} peer(s): {}", peers.size(), ids);
  }
  // A stop cancels the waits of start-up; a step that ends them itself (the discovery) is the last.
  if (stopped()) co_return;

  // 6. Bus consumers and the workspace watcher.
  if (runtime->settings->enable_consumers) {
    co_await start_bus_consumers(runtime, state.broadcaster);
    if (stopped()) co_return;
    auto watch_paths = runtime->settings->workspace_watcher_paths();
    if (runtime->settings->workspace_watcher_enabled && !watch_paths.empty())
      runtime->workspace_watcher = co_await start_workspace_watcher(runtime, loop, std::move(watch_paths));
  }

  // 7. The daily launch backup, on a thread of its own; none when there was no database at launch
  // (the first request may have created one by now).
  if (database_at_launch) {
    backup = std::make_unique<BackgroundJob>(loop, [db_path] {
      try {
        auto result = launch_backup(db_path);
        if (result && result->created) spdlog::info("Launch backup: {}", result->target);
      } catch (const std::exception& e) {
        spdlog::warn("Launch backup failed: {}", e.what());
      }
    });
  }

  // 8. Periodic checkpoints and the watch of the desktop shell.
  if (embedded) {
    double interval = checkpoint_interval();
    if (interval > 0) tasks.spawn(loop, "WAL checkpoints", run_periodic_checkpoints(db_path, interval));
    if (auto pid = parent_pid()) {
      auto on_gone = [&backup, runtime, db_path, stopping = state.stopping]() -> Task<void> {
        stopping->store(true);
        if (backup) co_await backup->wait_for(std::chrono::seconds(30));
        try {
          co_await close_runtime(runtime);
        } catch (const std::exception& e) {
          spdlog::error("Closing the runtime failed: {}", e.what());
        }
        co_await final_checkpoint(db_path, /*log_failure=*/false);
        spdlog::default_logger()->flush();
        std::fflush(nullptr);
        ::_exit(0);
      };
      tasks.spawn(loop, "parent watch", watch_parent(*pid, on_gone));
    }
  }
}

}  // namespace

int run_engine(const EngineOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  int exit_code = 1;
  asio::cancellation_signal cancel_start_up;
  auto done = [&](std::exception_ptr error, int code) {
    if (!error) {
      exit_code = code;
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      spdlog::critical("Engine start-up failed: {}", e.what());
    }
    exit_code = 1;
    // Whatever start-up had already set going must not keep the process alive.
    io.stop();
  };
  asio::co_spawn(io, lifespan(options, cancel_start_up), asio::bind_cancellation_slot(cancel_start_up.slot(), done));
  io.run();
  // A start-up that failed stopped the loop with jobs perhaps still running for it: they answer
  // into the stopped loop before it is gone.
  wait_for_jobs_in_flight();
  return exit_code;
}

}  // namespace mnera
