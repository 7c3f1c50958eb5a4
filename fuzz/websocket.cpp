// Bytes a client sends on one connection to the engine's real HTTP server on a loopback port: a
// WebSocket handshake to /ws (or any other request head) and then frames of any kind, size,
// masking and fragmentation, to the live-event session that reads and discards them. The client
// sends the input while it reads what the server answers, closes its sending side and waits for
// the server to close the connection; a server that never does is a stall the fuzzer reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
        mnera::Router{}, mnera::AccessPolicy(std::nullopt, mnera::AccessPolicy::parse_cors_origins(std::nullopt),
                                             "127.0.0.1"));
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

// Sends `bytes` on a new connection while reading the answer, then half-closes and reads until
// the server closes.
void exchange(std::uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    mnera::fuzz::finding("cannot connect to the engine's server");
  std::size_t sent = 0;
  bool half_closed = false;
  char buffer[65536];
  for (;;) {
    if (sent == bytes.size() && !half_closed) {
      ::shutdown(fd, SHUT_WR);
      half_closed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (half_closed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, -1) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if (!half_closed && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno == EPIPE) sent = bytes.size();  // the server closed; read what is left
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  exchange(live_server_port(), mnera::fuzz::text_of(data, size));
  return 0;
}
