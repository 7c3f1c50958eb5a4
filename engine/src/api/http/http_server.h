// The engine's HTTP/1.1 and WebSocket server: keep-alive connections, `Expect: 100-continue`,
// a body limit and pace per route, one budget for the bytes that bodies and unread answers hold,
// the live-event WebSocket at /ws with a bound of its own, and a graceful stop. Runs on one event
// loop (the executor it is given must not be run by several threads).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http/application.h"
#include "api/http/event_broadcaster.h"
#include "common/async.h"
#include "common/byte_budget.h"

namespace mnera {

// A request body of at most this many bytes, its length declared, is small: it is taken whole
// from the budget of bytes in flight before it is read and may use the budget's reserve, so that
// bulk holders, whatever they hold, never turn a small request away.
inline constexpr std::size_t SMALL_BODY_BYTES = 64 * 1024;

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9090;  // 0 picks a free port (see HttpServer::port)
  // A connection that sends nothing for this long between requests is closed.
  std::chrono::seconds idle_timeout{60};
  // A new connection must begin its first request, and every request must complete its head,
  // within this time.
  std::chrono::seconds header_timeout{10};
  // A request body must begin within the header time and then bring at least this many bytes a
  // second over every body_rate_window: a slow remote link is read whole, a client that trickles
  // its body is answered 408 and cut off.
  std::size_t min_body_rate = 2 * 1024;
  std::chrono::milliseconds body_rate_window{10000};
  // Open HTTP connections beyond this close the one idle longest, else the one that has been
  // sending its request body longest (or are refused when every connection has a request being
  // answered). Live-event sessions are not counted here.
  std::size_t max_connections = 1000;
  // Live-event sessions are bounded by this, shared among clients: at the bound, a client below its
  // share (the bound divided among the clients with sessions) gets the place of the oldest session
  // of the client holding most; any other new handshake is refused with 503 and Retry-After.
  std::size_t max_live_sessions = 256;
  // A live session whose client sends nothing for this long, not even the answer to the ping sent
  // after half of it, is closed, so that sessions nobody listens to give their places back.
  std::chrono::milliseconds live_session_idle_timeout{60000};
  // How long stop() lets open connections finish before it closes them.
  std::chrono::milliseconds stop_grace{5000};
  // Shared by the bodies of all requests in flight (each held until its answer is written) and
  // the handlers that unpack more beside them. A small body is taken whole before it is read (503
  // with Retry-After when even the reserve is spent); a larger one is counted as its bytes arrive.
  // Answers larger than a small body are held against it, and together within a quarter of what
  // bulk holders may take, until their client has read them. When the budget is short, one rule
  // (ByteBudget::make_room) picks what is cut, body or answer: a body is cut off with 408 and the
  // reason, an answer by closing its connection.
  // Null: no bound beyond each route's body limit.
  std::shared_ptr<ByteBudget> body_budget;
  // Told, after it is logged, what escaped the server's own code for one connection (head checks,
  // handshake, body reading, answer writing): the fuzz build makes it a finding.
  std::function<void(const std::string&)> on_connection_error;
};

class HttpServer {
 public:
  HttpServer(asio::any_io_executor executor, std::shared_ptr<const Application> app,
             std::shared_ptr<EventBroadcaster> broadcaster, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; throws std::system_error when the address is unusable.
  void listen();
  // The bound port (the chosen one when the options asked for port 0).
  std::uint16_t port() const;
  // Starts accepting on the event loop (after listen()).
  void start();
  // Stops accepting, closes WebSocket sessions with "going away", lets requests in progress
  // answer (closing their connections afterwards) and closes idle connections; after the grace
  // time every remaining connection is closed. Completes when all connections have ended.
  Task<void> stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mnera
