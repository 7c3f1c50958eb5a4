// The live-event WebSocket session (/ws): accepts the handshake, subscribes to the broadcaster,
// sends every event of its queue as one JSON text message, and reads and discards whatever the
// client sends so that ping and close are answered. Internal to the HTTP server.
#pragma once
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>

#include "api/http/event_broadcaster.h"
#include "common/async.h"

namespace mnera {

class LiveEventSession : public std::enable_shared_from_this<LiveEventSession> {
 public:
  LiveEventSession(boost::beast::tcp_stream stream, EventBroadcaster& broadcaster);

  // Accepts the (already checked) handshake and sends events until the client leaves, its queue
  // overflows or stop() is called. Completes when the session is over.
  Task<void> run(boost::beast::http::request<boost::beast::http::string_body> handshake);
  // Ends the session with the close code "going away" after the event being sent.
  void stop();
  // Ends the session to make room for a newer one: the close code "try again later" after the
  // event being sent; a client that has not let it end within a few seconds is torn down.
  void make_room();
  // Tears the connection down at once.
  void force_close();

 private:
  // Reads and drops what the client sends until the socket closes; `self` keeps the session alive.
  Task<void> read_and_discard(std::shared_ptr<LiveEventSession> self);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  EventBroadcaster& broadcaster_;
  std::optional<EventBroadcaster::Subscription> subscription_;  // set while events flow
  bool stopping_ = false;
  boost::beast::websocket::close_reason close_reason_;  // sent when stopping
  std::optional<asio::steady_timer> leave_timer_;       // set by make_room()
};

}  // namespace mnera
