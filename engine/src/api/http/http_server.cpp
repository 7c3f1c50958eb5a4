#include "api/http/http_server.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <map>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <variant>

#include "api/http/body_pace.h"
#include "api/http/request_head.h"
#include "api/http/ws.h"

namespace mnera {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using RequestParser = http::request_parser<http::string_body>;

namespace {

// A WebSocket handshake carries no body; one larger than this ends the connection.
constexpr std::size_t HANDSHAKE_BODY_LIMIT = 64 * 1024;
// After refusing a body, how much of it is read and dropped before the connection is closed, so
// that the client sees the answer rather than a reset.
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;
constexpr std::chrono::seconds LINGER_TIME{2};
constexpr std::chrono::seconds WRITE_TIMEOUT{60};
constexpr std::chrono::seconds FORCED_STOP_WAIT{5};
// A failing accept (out of descriptors) is logged at most this often.
constexpr std::chrono::seconds ACCEPT_WARNING_INTERVAL{60};

// What an open connection is, for the bound that counts it.
enum class ConnectionRole {
  http,          // counted against max_connections
  live_session,  // a live-event session: counted against max_live_sessions
  leaving,       // a session asked to close to make room for a newer one
  torn_down,     // closed; gone once its coroutine has unwound
};

// How stop() and the connection bounds reach one open connection.
struct ConnectionControl {
  std::function<void()> stop;         // finish politely
  std::function<void()> force_close;  // tear down now
  std::function<void()> make_room;    // live sessions: close with a close frame, soon
  ConnectionRole role = ConnectionRole::http;
  // Set from the moment a request head has arrived until its answer is written, and for the
  // whole life of a WebSocket session; connections that are not busy may be closed to make room.
  bool busy = false;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  // Set while the request body is being read (busy is set too): when no idle connection is left,
  // the one that has been sending its body longest may be closed to make room.
  bool reading_body = false;
  std::chrono::steady_clock::time_point body_since{};
  // When the connection became a live session, or was asked to leave.
  std::chrono::steady_clock::time_point role_since{};
};

std::string remote_text(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// A request that could not be parsed at all.
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct HttpServer::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<const Application> a, std::shared_ptr<EventBroadcaster> b,
       ServerOptions o)
      : executor(ex), app(std::move(a)), broadcaster(std::move(b)), options(std::move(o)), acceptor(ex), drained(ex) {}

  asio::any_io_executor executor;
  std::shared_ptr<const Application> app;
  std::shared_ptr<EventBroadcaster> broadcaster;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::uint16_t bound_port = 0;
  bool stopping = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<ConnectionControl>> connections;
  asio::steady_timer drained;  // woken whenever a connection ends
  std::chrono::steady_clock::time_point last_accept_warning{};

  // Makes room for a new connection: closes the one that has waited longest without a request
  // in progress, else the one that has been sending its request body longest (clients that
  // trickle bodies must not hold every place). False when every connection has a request whose
  // handler is running.
  bool close_one_for_room() {
    ConnectionControl* oldest = nullptr;
    for (auto& [id, control] : connections) {
      if (!control->busy && (!oldest || control->idle_since < oldest->idle_since)) oldest = control.get();
    }
    if (!oldest) {
      for (auto& [id, control] : connections) {
        if (control->reading_body && (!oldest || control->body_since < oldest->body_since)) oldest = control.get();
      }
    }
    if (!oldest) return false;
    oldest->force_close();
    oldest->busy = true;  // closing; never picked twice
    oldest->reading_body = false;
    return true;
  }

  std::size_t count(ConnectionRole role) const {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                  [role](const auto& entry) { return entry.second->role == role; }));
  }

  // The connection of `role` that has held it longest.
  ConnectionControl* longest_in(ConnectionRole role) const {
    ConnectionControl* oldest = nullptr;
    for (const auto& [id, control] : connections) {
      if (control->role == role && (!oldest || control->role_since < oldest->role_since)) oldest = control.get();
    }
    return oldest;
  }

  // Turns an HTTP connection into a live session. Live sessions have a bound of their own, so
  // that listeners (which may stay silent for hours) never take the places of HTTP requests;
  // beyond it the oldest session is asked to close, and one that is slow to leave while as many
  // others are leaving is torn down.
  void admit_live_session(ConnectionControl& newcomer) {
    const std::size_t bound = std::max<std::size_t>(options.max_live_sessions, 1);
    const auto now = std::chrono::steady_clock::now();
    while (count(ConnectionRole::live_session) >= bound) {
      ConnectionControl* oldest = longest_in(ConnectionRole::live_session);
      oldest->role = ConnectionRole::leaving;
      oldest->role_since = now;
      oldest->make_room();
    }
    while (count(ConnectionRole::leaving) > bound) {
      ConnectionControl* oldest = longest_in(ConnectionRole::leaving);
      oldest->role = ConnectionRole::torn_down;
      oldest->force_close();
    }
    newcomer.role = ConnectionRole::live_session;
    newcomer.role_since = now;
  }

  // Keeps a connection listed for stop() while it is alive.
  class Registration {
   public:
    Registration(Impl& impl, std::shared_ptr<ConnectionControl> control) : impl_(impl), id_(impl.next_id++) {
      impl_.connections.emplace(id_, std::move(control));
    }
    ~Registration() {
      impl_.connections.erase(id_);
      impl_.drained.cancel();
    }

   private:
    Impl& impl_;
    std::uint64_t id_;
  };
};

namespace {

using Impl = HttpServer::Impl;

// An answer whose body is a file, sent from the file's start as it is read.
Task<beast::error_code> write_file_response(beast::tcp_stream& stream, Response response, unsigned version,
                                            bool keep_alive) {
  http::response<http::file_body> res{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers.fields()) res.insert(name, value);
  res.keep_alive(keep_alive);
  int fd = response.body_file->release();
  beast::file file;
  file.native_handle(fd);  // owned by `file` from here
  beast::error_code ec;
  file.seek(0, ec);
  if (!ec) res.body().reset(std::move(file), ec);
  if (ec) co_return ec;
  res.prepare_payload();
  stream.expires_after(WRITE_TIMEOUT);
  auto [wec, n] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
  co_return wec;
}

Task<beast::error_code> write_response(beast::tcp_stream& stream, Response response, unsigned version,
                                       bool keep_alive, bool head_only) {
  if (response.body_file && !head_only) co_return co_await write_file_response(stream, std::move(response), version, keep_alive);
  http::response<http::string_body> res{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers.fields()) res.insert(name, value);
  res.keep_alive(keep_alive);
  if (head_only) {
    std::uint64_t size = response.body.size();
    if (response.body_file) size = static_cast<std::uint64_t>(std::max<off_t>(::lseek(response.body_file->fd(), 0, SEEK_END), 0));
    res.content_length(size);
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
  }
  stream.expires_after(WRITE_TIMEOUT);
  auto [ec, n] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
  co_return ec;
}

// Ends a connection whose request body may still be arriving: stop sending, read and drop what
// comes for a moment, then close.
Task<void> lingering_close(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(LINGER_TIME);
  std::size_t dropped = 0;
  while (dropped < LINGER_BYTES) {
    buffer.clear();
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), as_tuple(use_awaitable));
    if (rec) break;
    dropped += n;
  }
  stream.socket().close(ec);
}

// Reads the rest of a request body at the pace of BodyPace (the header time to begin, then
// min_body_rate over every body_rate_window). A body that falls behind ends with
// beast::error::timeout, the connection still open so that the client can be told why.
// A body of unknown length grows `share` as it arrives: no_buffer_space when the budget is spent.
Task<beast::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                  const ServerOptions& options, ByteBudget::Share& share) {
  using namespace asio::experimental::awaitable_operators;
  BodyPace pace(std::chrono::steady_clock::now(), options.header_timeout, options.body_rate_window,
                options.min_body_rate);
  const bool counted = !parser.content_length();
  // The stream's own time-out would close the socket; the pace is kept by a timer that only
  // cancels the read.
  stream.expires_never();
  asio::steady_timer late(stream.get_executor());
  while (!parser.is_done()) {
    late.expires_at(pace.deadline());
    auto first = co_await (http::async_read_some(stream, buffer, parser, as_tuple(use_awaitable)) ||
                           late.async_wait(as_tuple(use_awaitable)));
    if (first.index() == 1) co_return beast::error::timeout;
    auto [ec, n] = std::get<0>(first);
    if (ec) co_return ec;
    if (!pace.arrived(std::chrono::steady_clock::now(), n)) co_return beast::error::timeout;
    if (counted && !share.try_grow(n)) co_return asio::error::no_buffer_space;
  }
  co_return beast::error_code{};
}

// The answer to a body cut off for its pace.
Response body_too_slow(const ServerOptions& options) {
  return Response::detail(
      408, fmt::format("Request body too slow: it must begin within {} seconds and then bring at least {} bytes a "
                       "second over every {} seconds",
                       options.header_timeout.count(), options.min_body_rate,
                       std::chrono::duration<double>(options.body_rate_window).count()));
}

// The answer to a body that the budget of bytes in flight cannot take now.
Response busy_response() { return Response::busy("Server is busy: too many request bytes in flight"); }

// The answer that refuses a WebSocket handshake, or nothing to accept it.
std::optional<Response> refuse_websocket(const Impl& self, const Request& head) {
  if (head.path != "/ws" || !self.broadcaster) return Response::detail(404, "Not Found");
  if (self.stopping) return Response::detail(503, "Server is stopping");
  return self.app->check_websocket(head);
}

// A handshake is judged on its head, like any other request: it is refused before its body is
// read when a check fails or it declares a body over the cap (the parser would reserve the whole
// declared length). Its body, which nothing uses, is read within the header time.
std::optional<Response> refuse_handshake(const Impl& self, const RequestParser& parser, const std::string& remote) {
  if (auto refused = refuse_websocket(self, request_head(parser.get(), remote))) return refused;
  auto declared = parser.content_length();
  if (declared && *declared > HANDSHAKE_BODY_LIMIT) return Response::detail(413, "Request body too large");
  return std::nullopt;
}

// One HTTP connection while serve_connection runs it: the stream, what has been read ahead of the
// request being parsed, and how stop() and the connection bounds reach it.
struct Connection {
  Connection(std::shared_ptr<Impl> server, tcp::socket socket)
      : self(std::move(server)), remote(remote_text(socket)), stream(std::move(socket)) {
    // stop() lets a busy connection's request finish and only closes connections that wait for
    // their next request.
    control->stop = [this] {
      beast::error_code ec;
      if (!control->busy) stream.socket().close(ec);  // idle: end the wait for the next request
    };
    control->force_close = [this] {
      beast::error_code ec;
      stream.socket().close(ec);
    };
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<Impl> self;
  const std::string remote;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  const std::shared_ptr<ConnectionControl> control = std::make_shared<ConnectionControl>();
  bool first_request = true;
};

// How a connection goes on after one request.
enum class Turn {
  next_request,  // kept alive for the next request
  close,         // to be closed
  handed_over,   // its stream now belongs to a live-event session
};

// Answers a refused request and ends its connection: the client sees the answer rather than a
// reset while the rest of its body is read and dropped.
Task<void> refuse(Connection& c, Response refusal, unsigned version) {
  co_await write_response(c.stream, std::move(refusal), version, false, false);
  co_await lingering_close(c.stream, c.buffer);
}

// Serves a WebSocket handshake whose head has been read: refuses it (false: the caller closes the
// connection), or turns the connection into a live session and runs it until it ends (true: the
// stream has been handed over).
Task<bool> serve_handshake(Connection& c, RequestParser& parser) {
  const unsigned version = parser.get().version();
  std::optional<Response> refused = refuse_handshake(*c.self, parser, c.remote);
  if (!refused) {
    parser.body_limit(HANDSHAKE_BODY_LIMIT);
    c.control->reading_body = true;  // a client that trickles it may be closed to make room
    c.control->body_since = std::chrono::steady_clock::now();
    auto [ec, n] = co_await http::async_read(c.stream, c.buffer, parser, as_tuple(use_awaitable));
    c.control->reading_body = false;
    if (ec == http::error::body_limit) {
      refused = Response::detail(413, "Request body too large");
    } else if (ec) {
      co_return false;
    }
  }
  if (refused) {
    bool body_pending = !parser.is_done();
    co_await write_response(c.stream, std::move(*refused), version, false, false);
    if (body_pending) co_await lingering_close(c.stream, c.buffer);
    co_return false;
  }
  auto session = std::make_shared<LiveEventSession>(std::move(c.stream), *c.self->broadcaster);
  std::weak_ptr<LiveEventSession> weak = session;
  c.control->stop = [weak] {
    if (auto s = weak.lock()) s->stop();
  };
  c.control->force_close = [weak] {
    if (auto s = weak.lock()) s->force_close();
  };
  c.control->make_room = [weak] {
    if (auto s = weak.lock()) s->make_room();
  };
  c.self->admit_live_session(*c.control);
  co_await session->run(parser.release());
  co_return true;
}

// Waits for the next request to begin and reads its head. False when the connection is to end;
// a head that cannot be parsed is answered 400 first.
Task<bool> read_head(Connection& c, RequestParser& parser) {
  const ServerOptions& options = c.self->options;
  if (c.buffer.size() == 0) {
    // Between requests a keep-alive connection may wait for the idle time; a new connection
    // must start its request within the (much shorter) header time.
    c.stream.expires_after(c.first_request ? options.header_timeout : options.idle_timeout);
    auto [wec, wn] = co_await c.stream.async_read_some(c.buffer.prepare(4096), as_tuple(use_awaitable));
    if (wec) co_return false;
    c.buffer.commit(wn);
  }
  c.first_request = false;
  // Once a request has begun, its head must be complete within the header time.
  c.stream.expires_after(options.header_timeout);
  auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, parser, as_tuple(use_awaitable));
  if (!ec) co_return true;
  if (is_malformed(ec)) co_await write_response(c.stream, Response::text("Bad Request", 400), 11, false, false);
  co_return false;
}

// Judges a request on its head before any of its body is read: the refusal to answer (after which
// the connection closes), or nothing when the body may be read. The body's declared length is
// taken from the budget of bytes in flight into `body_share`.
std::optional<Response> admit(const Impl& self, const RequestParser& parser, const Request& request,
                              std::size_t body_limit, ByteBudget::Share& body_share) {
  const bool body_pending = !parser.is_done();
  // The key, origin and host are judged on the head: a request they refuse never has its body
  // read (a request without body is refused by the layers themselves, on a connection kept
  // alive).
  if (body_pending) {
    if (auto refused = self.app->check_head(request)) return refused;
  }
  auto content_length = parser.content_length();
  if (content_length && *content_length > body_limit) return Response::detail(413, "Request body too large");
  if (body_pending && content_length && !body_share.try_grow(*content_length)) return busy_response();
  return std::nullopt;
}

// The answer to a body whose reading ended with `ec`, for the ends that are answered before the
// connection closes: over the budget, over the route's limit, too slow.
std::optional<Response> body_refusal(const beast::error_code& ec, const ServerOptions& options) {
  if (ec == asio::error::no_buffer_space) return busy_response();
  if (ec == http::error::body_limit) return Response::detail(413, "Request body too large");
  if (ec == beast::error::timeout) return body_too_slow(options);
  return std::nullopt;
}

// Tells a client that waits for it before sending its body to go on. False when that fails.
Task<bool> send_continue(Connection& c, unsigned version) {
  http::response<http::empty_body> cont{http::status::continue_, version};
  c.stream.expires_after(WRITE_TIMEOUT);
  auto [ec, n] = co_await http::async_write(c.stream, cont, as_tuple(use_awaitable));
  co_return !ec;
}

// Reads an admitted request's body within `body_limit`, at the pace of read_body. False when the
// connection is to end; a body refused for the budget, its size or its pace is answered first.
Task<bool> read_request_body(Connection& c, RequestParser& parser, std::size_t body_limit, unsigned version,
                             ByteBudget::Share& body_share) {
  const bool expect_continue = beast::iequals(parser.get()[http::field::expect], "100-continue");
  if (expect_continue && !parser.is_done()) {
    if (!co_await send_continue(c, version)) co_return false;
  }
  parser.body_limit(body_limit);
  c.control->reading_body = true;
  c.control->body_since = std::chrono::steady_clock::now();
  beast::error_code ec = co_await read_body(c.stream, c.buffer, parser, c.self->options, body_share);
  c.control->reading_body = false;
  if (!ec) co_return true;
  if (auto refused = body_refusal(ec, c.self->options)) {
    co_await refuse(c, std::move(*refused), version);
  } else if (is_malformed(ec)) {
    co_await write_response(c.stream, Response::text("Bad Request", 400), version, false, false);
  }
  co_return false;
}

// Hands a request whose body has been read to the application and writes its answer. True when
// the connection stays open for the next request.
Task<bool> answer(Connection& c, Request request, RequestParser& parser, unsigned version) {
  auto message = parser.release();
  bool keep_alive = message.keep_alive();
  request.body = std::move(message.body());
  const bool head_only = request.method == "HEAD";
  c.stream.expires_never();
  Response response = co_await c.self->app->handle(std::move(request));
  keep_alive = keep_alive && !c.self->stopping;
  auto ec = co_await write_response(c.stream, std::move(response), version, keep_alive, head_only);
  co_return !ec && keep_alive;
}

// Admits a request whose head has been read, reads its body and answers it. True when the
// connection stays open for the next request.
Task<bool> serve_request(Connection& c, RequestParser& parser) {
  const unsigned version = parser.get().version();
  Request request = request_head(parser.get(), c.remote);
  const std::size_t body_limit = c.self->app->body_limit(request.method, request.path);
  // Held until the answer is written.
  ByteBudget::Share body_share(c.self->options.body_budget);
  if (auto refused = admit(*c.self, parser, request, body_limit, body_share)) {
    co_await refuse(c, std::move(*refused), version);
    co_return false;
  }
  if (!co_await read_request_body(c, parser, body_limit, version, body_share)) co_return false;
  co_return co_await answer(c, std::move(request), parser, version);
}

// One turn of a connection: waits for a request's head, then serves the request or upgrades the
// connection to a live-event session.
Task<Turn> serve_turn(Connection& c) {
  c.control->busy = false;
  c.control->idle_since = std::chrono::steady_clock::now();
  if (c.self->stopping) co_return Turn::close;
  RequestParser parser;
  parser.header_limit(REQUEST_HEADER_LIMIT);
  // The route's own limit is set once the head names the route; until then the parser must not
  // apply its default (1 MiB) to the Content-Length, which would refuse a body the route allows.
  parser.body_limit(boost::none);
  if (!co_await read_head(c, parser)) co_return Turn::close;
  c.control->busy = true;
  if (bad_host(parser.get())) {
    co_await refuse(c, Response::text("Bad Request", 400), parser.get().version());
    co_return Turn::close;
  }
  if (beast::websocket::is_upgrade(parser.get())) {
    const bool handed_over = co_await serve_handshake(c, parser);
    co_return handed_over ? Turn::handed_over : Turn::close;
  }
  const bool keep_alive = co_await serve_request(c, parser);
  co_return keep_alive ? Turn::next_request : Turn::close;
}

// Runs a connection's turns until it is to close (and closes it) or is handed over.
Task<void> serve_connection(std::shared_ptr<Impl> self, tcp::socket socket) {
  Connection c(self, std::move(socket));
  Impl::Registration registration(*self, c.control);
  Turn turn = Turn::next_request;
  while (turn == Turn::next_request) turn = co_await serve_turn(c);
  if (turn == Turn::handed_over) co_return;
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.socket().close(ignored);
}

Task<void> accept_loop(std::shared_ptr<Impl> self) {
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(as_tuple(use_awaitable));
    if (self->stopping || !self->acceptor.is_open()) break;
    if (ec) {
      auto now = std::chrono::steady_clock::now();
      if (now - self->last_accept_warning >= ACCEPT_WARNING_INTERVAL) {
        spdlog::warn("Accepting a connection failed: {}", ec.message());
        self->last_accept_warning = now;
      }
      // Out of descriptors and the like: free one if an idle connection holds it, and give the
      // loop a moment before the next try.
      self->close_one_for_room();
      asio::steady_timer pause(self->executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    if (self->count(ConnectionRole::http) >= self->options.max_connections && !self->close_one_for_room()) {
      // Every connection has a request being answered: refuse this one rather than grow without
      // bound.
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Answers go out whole at once: no waiting for the peer's acknowledgement of the last segment.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    asio::co_spawn(self->executor, serve_connection(self, std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        spdlog::error("HTTP connection ended with an error: {}", ex.what());
      }
    });
  }
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Application> app,
                       std::shared_ptr<EventBroadcaster> broadcaster, ServerOptions options)
    : impl_(std::make_shared<Impl>(executor, std::move(app), std::move(broadcaster), std::move(options))) {}

HttpServer::~HttpServer() {
  beast::error_code ec;
  impl_->stopping = true;
  impl_->acceptor.close(ec);
}

void HttpServer::listen() {
  auto address = asio::ip::make_address(impl_->options.host);
  tcp::endpoint endpoint(address, impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->bound_port = impl_->acceptor.local_endpoint().port();
}

std::uint16_t HttpServer::port() const { return impl_->bound_port; }

void HttpServer::start() { asio::co_spawn(impl_->executor, accept_loop(impl_), asio::detached); }

Task<void> HttpServer::stop() {
  auto self = impl_;
  self->stopping = true;
  beast::error_code ec;
  self->acceptor.close(ec);
  auto each = [&](auto member) {
    std::vector<std::shared_ptr<ConnectionControl>> controls;
    for (auto& [id, control] : self->connections) controls.push_back(control);
    for (auto& control : controls) (control.get()->*member)();
  };
  each(&ConnectionControl::stop);
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline) -> Task<void> {
    while (!self->connections.empty() && std::chrono::steady_clock::now() < deadline) {
      self->drained.expires_at(deadline);
      co_await self->drained.async_wait(as_tuple(use_awaitable));
    }
  };
  co_await wait_until(std::chrono::steady_clock::now() + self->options.stop_grace);
  if (self->connections.empty()) co_return;
  each(&ConnectionControl::force_close);
  co_await wait_until(std::chrono::steady_clock::now() + FORCED_STOP_WAIT);
  if (!self->connections.empty()) {
    spdlog::warn("{} connection(s) still open after the server stopped", self->connections.size());
  }
}

}  // namespace mnera
