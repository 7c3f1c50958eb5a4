#include "api/http/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace mnera {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

namespace {
// Client frames are read only to be discarded; anything larger ends the session.
constexpr std::size_t MAX_CLIENT_MESSAGE = 64 * 1024;
}  // namespace

LiveEventSession::LiveEventSession(beast::tcp_stream stream, EventBroadcaster& broadcaster,
                                   std::chrono::steady_clock::duration idle_timeout)
    : ws_(std::move(stream)), broadcaster_(broadcaster), idle_timeout_(idle_timeout) {}

Task<void> LiveEventSession::run(beast::http::request<beast::http::string_body> handshake) {
  auto self = shared_from_this();
  beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time-outs
  // A listener may stay silent for hours, but it must answer pings: one that does not holds a
  // place among the bounded sessions for nothing.
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = idle_timeout_;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, "mnera-engine"); }));
  ws_.read_message_max(MAX_CLIENT_MESSAGE);
  auto [accept_ec] = co_await ws_.async_accept(handshake, as_tuple(use_awaitable));
  if (accept_ec) {
    force_close();
    co_return;
  }

  bool overflowed = false;
  if (!stopping_) {
    subscription_.emplace(broadcaster_.subscribe());
    std::weak_ptr<LiveEventSession> weak = self;
    subscription_->queue().on_overflow([weak] {
      if (auto s = weak.lock()) s->force_close();
    });
    asio::co_spawn(ws_.get_executor(), read_and_discard(self), asio::detached);

    for (;;) {
      SubscriberQueue::Item item = co_await subscription_->queue().next();
      if (!item) break;
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*item), as_tuple(use_awaitable));
      if (ec) break;
    }
    overflowed = subscription_->queue().overflowed();
    subscription_.reset();
  }
  if (stopping_ && !overflowed && ws_.is_open()) {
    co_await ws_.async_close(websocket::close_code::going_away, as_tuple(use_awaitable));
  }
  force_close();
}

Task<void> LiveEventSession::read_and_discard([[maybe_unused]] std::shared_ptr<LiveEventSession> self) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer, as_tuple(use_awaitable));
    if (ec) break;
    buffer.clear();
  }
  // The client left (or closed): the sending side ends at its next wait.
  if (subscription_) subscription_->queue().close();
}

void LiveEventSession::stop() {
  stopping_ = true;
  if (subscription_) subscription_->queue().close();
}

void LiveEventSession::force_close() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace mnera
