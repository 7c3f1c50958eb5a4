// Bytes a client sends on one connection to the engine's real HTTP server on a loopback port: a
// WebSocket handshake to /ws (or any other request head) and then frames of any kind, size,
// masking and fragmentation, to the live-event session that reads and discards them (see
// send_on_connections: a server that never closes the connection is a stall).
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "api/http/application.h"
#include "api/http/event_broadcaster.h"
#include "api/http/http_server.h"
#include "api/http/middleware.h"
#include "support/fuzz_support.h"
#include "support/loopback_clients.h"

namespace {

struct LiveServer {
  boost::asio::io_context io;
  std::unique_ptr<mnera::HttpServer> server;
  std::thread thread;
};

std::uint16_t live_server_port() {
  static const std::uint16_t port = [] {
    auto* live = new LiveServer;  // serves until the process ends
    auto app = std::make_shared<mnera::Application>(
        mnera::Router{},
        mnera::AccessPolicy(std::nullopt, mnera::AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1"));
    mnera::ServerOptions options;
    options.port = 0;
    live->server = std::make_unique<mnera::HttpServer>(live->io.get_executor(), app,
                                                       std::make_shared<mnera::EventBroadcaster>(), options);
    live->server->listen();
    live->server->start();
    live->thread = std::thread([live] { live->io.run(); });
    return live->server->port();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mnera::fuzz::send_on_connections(live_server_port(), {mnera::fuzz::text_of(data, size)});
  return 0;
}
