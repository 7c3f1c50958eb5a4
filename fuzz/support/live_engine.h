// The engine served over a loopback port for one input: its whole application (see
// fuzz_application) behind the real HttpServer (or called in-process), on a fresh embedded store and a fresh byte
// budget, run by a thread of its own. Nothing outlives it (the store's folder is removed), so that an input that fails
// does so again when it is replayed alone.
#pragma once
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <thread>

#include "api/http/http_server.h"
#include "api/routes/app_state.h"

namespace mnera::fuzz {

class LiveEngine {
 public:
  // Serves with `options` (its port and body budget are chosen here; `budget_bytes` bounds the
  // bytes in flight).
  LiveEngine(ServerOptions options, std::uint64_t budget_bytes);
  // Stops the server (closing what is still open), closes the stores, ends the thread and removes
  // the store's folder.
  ~LiveEngine();
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  std::uint16_t port() const { return port_; }
  // Runs a request through the application on the engine's loop, without the server, and waits
  // for its answer.
  Response handle(Request request);

 private:
  asio::io_context io_;
  AppState state_;
  std::shared_ptr<Application> app_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace mnera::fuzz
