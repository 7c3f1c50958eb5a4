// The live-event WebSocket session (/ws): accepts the handshake, subscribes to the broadcaster,
// sends every event of its queue as one JSON text message, and reads and discards whatever the
// client sends so that ping and close are answered. A session whose client sends nothing, not
// even the answer to the session's own pings, for the idle time is closed. Internal to the HTTP
// server.
#pragma once
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "api/http/event_broadcaster.h"
#include "common/async.h"

namespace mnera {

class LiveEventSession : public std::enable_shared_from_this<LiveEventSession> {
 public:
  // `idle_timeout`: the client is pinged after half of it without a frame, and the session ends
  // when a whole idle time passes without one.
  LiveEventSession(boost::beast::tcp_stream stream, EventBroadcaster& broadcaster,
                   std::chrono::steady_clock::duration idle_timeout);

  // Accepts the (already checked) handshake and sends events until the client leaves, its queue
  // overflows or stop() is called. Completes when the session is over.
  Task<void> run(boost::beast::http::request<boost::beast::http::string_body> handshake);
  // Ends the session with the close code "going away" after the event being sent.
  void stop();
  // Tears the connection down at once.
  void force_close();

 private:
  // Reads and drops what the client sends until the socket closes; `self` keeps the session alive.
  Task<void> read_and_discard(std::shared_ptr<LiveEventSession> self);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  EventBroadcaster& broadcaster_;
  std::optional<EventBroadcaster::Subscription> subscription_;  // set while events flow
  bool stopping_ = false;
  const std::chrono::steady_clock::duration idle_timeout_;
};

}  // namespace mnera
