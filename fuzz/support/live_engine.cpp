#include "support/live_engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <system_error>

#include "api/http/event_broadcaster.h"
#include "core/config.h"
#include "runtime/http_setup.h"
#include "runtime/runtime_services.h"
#include "support/engine_app.h"
#include "support/fuzz_support.h"

namespace mnera::fuzz {

namespace {

namespace fs = std::filesystem;

// The folder of the live engine's store, apart from the one engine_app() keeps.
fs::path live_data_folder() { return scratch_folder() / "live-data"; }

const MneraEngineSettings& loaded_settings() {
  static const MneraEngineSettings* const settings = [] {
    isolate_environment();
    auto* loaded = new MneraEngineSettings(MneraEngineSettings::load());
    loaded->data_dir = live_data_folder().string();
    return loaded;
  }();
  return *settings;
}

}  // namespace

LiveEngine::LiveEngine(ServerOptions options, std::uint64_t budget_bytes) {
  auto settings = std::make_shared<MneraEngineSettings>(loaded_settings());
  std::error_code ignored;
  fs::remove_all(live_data_folder(), ignored);
  state_.runtime = build_runtime(io_.get_executor(), settings);
  state_.settings = settings;
  state_.broadcaster = std::make_shared<EventBroadcaster>();
  state_.byte_budget = make_byte_budget(budget_bytes);
  app_ = fuzz_application(state_);
  options.host = "127.0.0.1";
  options.port = 0;
  options.on_connection_error = [](const std::string& what) {
    finding("an error escaped the server's own code for a connection: " + what);
  };
  server_ = make_http_server(io_.get_executor(), app_, state_, std::move(options));
  server_->listen();
  port_ = server_->port();
  server_->start();
  thread_ = std::thread([this] {
    auto work = asio::make_work_guard(io_);
    io_.run();
  });
}

Response LiveEngine::handle(Request request) {
  return asio::co_spawn(io_, app_->handle(std::move(request)), asio::use_future).get();
}

LiveEngine::~LiveEngine() {
  auto done = asio::co_spawn(
      io_,
      [](HttpServer& server, AppState& state) -> Task<void> {
        state.stopping->store(true);
        co_await server.stop();
        co_await close_runtime(state.runtime);
      }(*server_, state_),
      asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    finding(std::string("the engine did not stop cleanly: ") + e.what());
  }
  // Every connection has ended: whatever it held is given back.
  if (state_.byte_budget->held() != 0) {
    finding("the byte budget still holds " + std::to_string(state_.byte_budget->held()) +
            " bytes once every connection has ended");
  }
  // The input ends when its jobs have: none may answer a loop that is gone, nor outlive the
  // frames it reads from. Those still running answer the loop while it runs, and any started
  // meanwhile answer it once it has stopped.
  wait_for_jobs_in_flight();
  io_.stop();
  thread_.join();
  wait_for_jobs_in_flight();
  server_.reset();
  app_.reset();
  state_ = AppState{};
  std::error_code ignored;
  fs::remove_all(live_data_folder(), ignored);
}

}  // namespace mnera::fuzz
