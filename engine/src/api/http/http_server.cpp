#include "api/http/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <map>
#include <set>
#include <spdlog/spdlog.h>
#include <variant>

#include "api/http/admission.h"
#include "api/http/body_pace.h"
#include "api/http/client_identity.h"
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
// An answer is written at most this many bytes at a time, so that its pace is seen as it goes.
constexpr std::size_t WRITE_SLICE_BYTES = 64 * 1024;
// An answer made in pieces that waits for room for its next piece is woken when another answer
// gives bytes back, and looks again at least this often (bodies give bytes back too).
constexpr std::chrono::milliseconds PIECE_ROOM_WAIT{100};
constexpr std::chrono::seconds FORCED_STOP_WAIT{5};
// A failing accept (out of descriptors) is logged at most this often.
constexpr std::chrono::seconds ACCEPT_WARNING_INTERVAL{60};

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
  // Who holds the connection places and the budget, and who is cut for room.
  Admission admission{options};
  std::chrono::steady_clock::time_point last_accept_warning{};
  asio::steady_timer drained;  // woken whenever a connection ends
  // The timers of answers waiting for room for their next piece.
  std::set<asio::steady_timer*> piece_waiters;

  // Wakes the answers waiting for room: an answer has given bytes back.
  void answer_room_freed() {
    for (auto* waiter : piece_waiters) waiter->cancel();
  }

  // Wakes the waiting answers when it ends, after what the scope's shares held (declared after
  // it) has been given back.
  class RoomFreedAtEnd {
   public:
    explicit RoomFreedAtEnd(Impl& impl) : impl_(impl) {}
    ~RoomFreedAtEnd() { impl_.answer_room_freed(); }
    RoomFreedAtEnd(const RoomFreedAtEnd&) = delete;
    RoomFreedAtEnd& operator=(const RoomFreedAtEnd&) = delete;

   private:
    Impl& impl_;
  };

  // Keeps a connection listed for stop() while it is alive.
  class Registration {
   public:
    Registration(Impl& impl, std::shared_ptr<ConnectionControl> control) : impl_(impl), id_(impl.next_id++) {
      impl_.admission.connections.emplace(id_, std::move(control));
    }
    ~Registration() {
      impl_.admission.connections.erase(id_);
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

// Writes an answer. With `flow`, the bytes are counted into it as the client takes them.
Task<beast::error_code> write_response(beast::tcp_stream& stream, Response response, unsigned version, bool keep_alive,
                                       bool head_only, Flow* flow = nullptr) {
  if (response.body_file && !head_only)
    co_return co_await write_file_response(stream, std::move(response), version, keep_alive);
  http::response<http::string_body> res{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers.fields()) res.insert(name, value);
  res.keep_alive(keep_alive);
  if (head_only) {
    std::uint64_t size = response.body.size();
    if (response.body_file)
      size = static_cast<std::uint64_t>(std::max<off_t>(::lseek(response.body_file->fd(), 0, SEEK_END), 0));
    res.content_length(size);
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
  }
  stream.expires_after(WRITE_TIMEOUT);
  if (!flow) {
    auto [ec, n] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
    co_return ec;
  }
  http::response_serializer<http::string_body> serializer(res);
  while (!serializer.is_done()) {
    auto [ec, n] = co_await http::async_write_some(stream, serializer, as_tuple(use_awaitable));
    if (ec) co_return ec;
    flow->moved(n);
  }
  co_return beast::error_code{};
}

// A body whose length is declared and at most SMALL_BODY_BYTES: taken from the budget whole before
// it is read, and free to use the budget's reserve.
bool is_small_body(const RequestParser& parser) {
  auto declared = parser.content_length();
  return declared && *declared <= SMALL_BODY_BYTES;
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

// How reading a body ended, besides success and the stream's own errors.
enum class BodyEnd { read, too_slow, cut_for_room, over_budget, too_large };

// Reads the rest of a request body at the pace of BodyPace (the header time to begin, then
// min_body_rate over every body_rate_window); a body that falls behind ends too_slow, the
// connection still open so that the client can be told why. A bulk body (`counted`) grows
// `share` as its bytes arrive: when the budget is short, the slowest bulk body is cut off
// (cut_for_room, this one's when it is the slowest), or this one ends over_budget when none can
// be, or too_large when it passes what the budget ever holds for one bulk body. Other ends leave
// `ec` set.
Task<BodyEnd> read_body(Impl& self, beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                        ConnectionControl& control, ByteBudget::Share& share, bool counted, beast::error_code& ec) {
  using namespace asio::experimental::awaitable_operators;
  const ServerOptions& options = self.options;
  BodyPace pace(std::chrono::steady_clock::now(), options.header_timeout, options.body_rate_window,
                options.min_body_rate);
  // The stream's own time-out would close the socket; the pace is kept by a timer that only
  // cancels the read.
  stream.expires_never();
  asio::steady_timer late(stream.get_executor());
  bool cut = false;
  // A cut body gives its bytes back at once; its reading ends at the next turn of the loop.
  std::function<void()> cut_action = [&cut, &late, &share] {
    cut = true;
    share.shrink(share.bytes());
    late.cancel();
  };
  control.body_flow.start(counted ? std::move(cut_action) : nullptr);
  FlowEnd flow_end{control.body_flow};
  ByteBudget::Holding holding;  // ends before the flow does
  if (counted && options.body_budget) {
    holding = Admission::list_flow(*options.body_budget, control, &ConnectionControl::body_flow, share);
  }
  while (!parser.is_done()) {
    late.expires_at(pace.deadline());
    auto first = co_await (http::async_read_some(stream, buffer, parser, as_tuple(use_awaitable)) ||
                           late.async_wait(as_tuple(use_awaitable)));
    if (cut) co_return BodyEnd::cut_for_room;
    if (first.index() == 1) co_return BodyEnd::too_slow;
    std::size_t n = 0;
    std::tie(ec, n) = std::get<0>(first);
    if (ec) co_return BodyEnd::read;
    if (!pace.arrived(std::chrono::steady_clock::now(), n)) co_return BodyEnd::too_slow;
    control.body_flow.moved(n);
    if (!counted || share.try_grow(n)) continue;
    if (share.bytes() + n > share.ceiling()) co_return BodyEnd::too_large;
    // These bytes are in memory already: they are counted once room is made for them.
    if (!self.admission.take_for_body(control, holding, share, n)) co_return BodyEnd::cut_for_room;
  }
  co_return BodyEnd::read;
}

// The answer that refuses a WebSocket handshake, or nothing to accept it.
std::optional<Response> refuse_websocket(const Impl& self, const Request& head) {
  if (head.path != "/ws" || !self.broadcaster) return Response::detail(404, "Not Found");
  if (self.stopping) return Response::detail(503, "Server is stopping");
  if (auto refused = self.app->check_websocket(head)) return refused;
  if (!self.admission.may_open_live_session(client_of(head))) return too_many_live_sessions();
  return std::nullopt;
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
    } else if (!c.self->admission.make_place_for_live_session(c.control->client)) {
      refused = too_many_live_sessions();  // taken while this body was read
    }
  }
  if (refused) {
    bool body_pending = !parser.is_done();
    co_await write_response(c.stream, std::move(*refused), version, false, false);
    if (body_pending) co_await lingering_close(c.stream, c.buffer);
    co_return false;
  }
  auto session = std::make_shared<LiveEventSession>(std::move(c.stream), *c.self->broadcaster,
                                                    c.self->options.live_session_idle_timeout);
  std::weak_ptr<LiveEventSession> weak = session;
  c.control->stop = [weak] {
    if (auto s = weak.lock()) s->stop();
  };
  c.control->force_close = [weak] {
    if (auto s = weak.lock()) s->force_close();
  };
  c.control->role = ConnectionRole::live_session;
  c.control->session_since = std::chrono::steady_clock::now();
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
// the connection closes), or nothing when the body may be read. A small body's declared length is
// taken from the budget of bytes in flight into `body_share` (which may use the reserve); a bulk
// body is counted as it arrives.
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
  if (body_pending && content_length && *content_length > body_share.ceiling()) return larger_than_budget();
  if (body_pending && is_small_body(parser) && !body_share.try_grow(*content_length)) return busy_response();
  return std::nullopt;
}

// The answer to a body whose reading ended as `end` with `ec`, for the ends that are answered
// before the connection closes: over the budget, over the route's limit, too slow.
std::optional<Response> body_refusal(const Connection& c, BodyEnd end, const beast::error_code& ec) {
  switch (end) {
    case BodyEnd::too_slow:
      return body_too_slow(c.self->options);
    case BodyEnd::cut_for_room:
      return body_cut_for_room(c.self->options, *c.control);
    case BodyEnd::over_budget:
      return busy_response();
    case BodyEnd::too_large:
      return larger_than_budget();
    case BodyEnd::read:
      break;
  }
  if (ec == http::error::body_limit) return Response::detail(413, "Request body too large");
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
// connection is to end; a body refused for the budget, its size or its pace is answered first,
// after what it held has been let go.
Task<bool> read_request_body(Connection& c, RequestParser& parser, std::size_t body_limit, unsigned version,
                             ByteBudget::Share& body_share) {
  const bool expect_continue = beast::iequals(parser.get()[http::field::expect], "100-continue");
  if (expect_continue && !parser.is_done()) {
    if (!co_await send_continue(c, version)) co_return false;
  }
  parser.body_limit(body_limit);
  const bool counted = !is_small_body(parser);
  c.control->reading_body = true;
  c.control->body_since = std::chrono::steady_clock::now();
  beast::error_code ec;
  BodyEnd end = co_await read_body(*c.self, c.stream, c.buffer, parser, *c.control, body_share, counted, ec);
  c.control->reading_body = false;
  if (end == BodyEnd::read && !ec) co_return true;
  std::string().swap(parser.get().body());
  body_share.shrink(body_share.bytes());
  if (auto refused = body_refusal(c, end, ec)) {
    co_await refuse(c, std::move(*refused), version);
  } else if (is_malformed(ec)) {
    co_await write_response(c.stream, Response::text("Bad Request", 400), version, false, false);
  }
  co_return false;
}

// Writes `data` whole, counting into `flow` the bytes as the client takes them.
Task<beast::error_code> write_counted(beast::tcp_stream& stream, std::string_view data, Flow& flow) {
  while (!data.empty()) {
    auto part = asio::buffer(data.data(), std::min(data.size(), WRITE_SLICE_BYTES));
    auto [ec, n] = co_await stream.async_write_some(part, as_tuple(use_awaitable));
    if (ec) co_return ec;
    flow.moved(n);
    data.remove_prefix(n);
  }
  co_return beast::error_code{};
}

// The answer to an answer whose pieces could never fit what answers may hold together.
Response answer_too_large(std::uint64_t piece, std::uint64_t limit) {
  return Response::detail(413, fmt::format("Answer too large: making one part of it would hold {} bytes, more than "
                                           "the {} bytes that answers may hold together; ask for a smaller page",
                                           piece, limit));
}

// Holds `bytes` of an answer being made in pieces, waiting while the budget is short and no
// answer can be cut. False when no room came within the write time.
Task<bool> hold_piece(Connection& c, ByteBudget::Share& share, ByteBudget::Share& answers_share, std::uint64_t bytes) {
  const auto give_up = std::chrono::steady_clock::now() + WRITE_TIMEOUT;
  asio::steady_timer pause(c.stream.get_executor());
  Impl& self = *c.self;
  self.piece_waiters.insert(&pause);
  struct Leave {
    Impl& self;
    asio::steady_timer* pause;
    ~Leave() { self.piece_waiters.erase(pause); }
  } leave{self, &pause};
  while (!self.admission.hold_answer(c.control->client, share, answers_share, bytes)) {
    if (std::chrono::steady_clock::now() >= give_up || !c.stream.socket().is_open()) co_return false;
    pause.expires_after(PIECE_ROOM_WAIT);
    co_await pause.async_wait(as_tuple(use_awaitable));
  }
  co_return true;
}

// Writes an answer made in pieces, chunked: each piece is held against the budget from before it
// is made until its client has read it, and the next is made only then, so the answer holds one
// piece at a time. While a piece waits for its reader the answer may be cut for room (its
// connection closed). True when the connection stays open for the next request.
Task<bool> answer_in_pieces(Connection& c, Response response, unsigned version, bool keep_alive, bool head_only) {
  std::shared_ptr<AnswerPieces> pieces = std::move(response.body_pieces);
  Impl::RoomFreedAtEnd room_freed(*c.self);
  ByteBudget::Share answer_share(c.self->options.body_budget);
  ByteBudget::Share answers_share(c.self->admission.answer_budget());
  if (!head_only) {
    const std::uint64_t largest = pieces->largest_bound();
    const std::uint64_t room = std::min(answer_share.ceiling(), answers_share.ceiling());
    std::optional<Response> refused;
    bool held = true;
    if (largest > room) {
      refused = answer_too_large(largest, room);
    } else if (pieces->next_bound() > 0) {
      held = co_await hold_piece(c, answer_share, answers_share, pieces->next_bound());
    }
    if (!held) {
      refused = busy_response();
      keep_alive = false;
    }
    if (refused) {
      auto ec = co_await write_response(c.stream, std::move(*refused), version, keep_alive, false);
      co_return !ec && keep_alive;
    }
  }
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers.fields()) head.insert(name, value);
  head.keep_alive(keep_alive);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  c.stream.expires_after(WRITE_TIMEOUT);
  auto [hec, hn] = co_await http::async_write_header(c.stream, serializer, as_tuple(use_awaitable));
  if (hec) co_return false;
  if (head_only) co_return keep_alive;
  Flow& flow = c.control->answer_flow;
  FlowEnd flow_end{flow};
  flow.start(nullptr);
  ByteBudget::Holding holding;  // end before the flow does
  ByteBudget::Holding answers_holding;
  if (c.self->options.body_budget) {
    holding =
        Admission::list_flow(*c.self->options.body_budget, *c.control, &ConnectionControl::answer_flow, answer_share);
    answers_holding = Admission::list_flow(*c.self->admission.answer_budget(), *c.control,
                                           &ConnectionControl::answer_flow, answers_share);
  }
  for (;;) {
    std::string piece;
    try {
      piece = co_await pieces->next();
    } catch (const std::exception& e) {
      // The head is out: the client learns of the failure from the answer's unfinished end.
      spdlog::warn("An answer made in pieces was cut short: {}", e.what());
      co_return false;
    }
    // Made: what it holds now is the piece itself.
    const std::uint64_t held = piece.capacity();
    if (answer_share.bytes() > held) answer_share.shrink(answer_share.bytes() - held);
    if (answers_share.bytes() > held) answers_share.shrink(answers_share.bytes() - held);
    if (!piece.empty()) {
      // A cut answer gives its bytes back at once; its writing ends at the next turn of the loop.
      flow.cut = [self = c.self.get(), control = c.control.get(), &answer_share, &answers_share] {
        answer_share.shrink(answer_share.bytes());
        answers_share.shrink(answers_share.bytes());
        control->force_close();
        self->answer_room_freed();
      };
      c.stream.expires_after(WRITE_TIMEOUT);
      std::string size_line = fmt::format("{:x}\r\n", piece.size());
      auto ec = co_await write_counted(c.stream, size_line, flow);
      if (!ec) ec = co_await write_counted(c.stream, piece, flow);
      if (!ec) ec = co_await write_counted(c.stream, "\r\n", flow);
      flow.cut = nullptr;
      if (ec) co_return false;
    }
    std::string().swap(piece);
    answer_share.shrink(answer_share.bytes());
    answers_share.shrink(answers_share.bytes());
    c.self->answer_room_freed();
    const std::uint64_t bound = pieces->next_bound();
    if (bound == 0) break;
    if (!co_await hold_piece(c, answer_share, answers_share, bound)) co_return false;
  }
  c.stream.expires_after(WRITE_TIMEOUT);
  auto [lec, ln] =
      co_await asio::async_write(c.stream, asio::buffer(std::string_view("0\r\n\r\n")), as_tuple(use_awaitable));
  co_return !lec && keep_alive;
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
  if (response.body_pieces) co_return co_await answer_in_pieces(c, std::move(response), version, keep_alive, head_only);
  // An answer larger than a small body is held against the budget until it is read: clients that
  // ask for large answers and never read them cannot take the engine's memory.
  Impl::RoomFreedAtEnd room_freed(*c.self);
  ByteBudget::Share answer_share(c.self->options.body_budget);
  ByteBudget::Share answers_share(c.self->admission.answer_budget());
  Flow* flow = nullptr;
  if (!head_only && response.body.size() > SMALL_BODY_BYTES) {
    response.body.shrink_to_fit();
    if (c.self->admission.hold_answer(c.control->client, answer_share, answers_share, response.body.capacity())) {
      // A cut answer gives its bytes back at once; its writing ends at the next turn of the loop.
      c.control->answer_flow.start([control = c.control.get(), &answer_share, &answers_share] {
        answer_share.shrink(answer_share.bytes());
        answers_share.shrink(answers_share.bytes());
        control->force_close();
      });
      flow = &c.control->answer_flow;
    } else {
      response = busy_response();
      keep_alive = false;
    }
  }
  FlowEnd flow_end{c.control->answer_flow};
  ByteBudget::Holding holding;  // end before the flow does
  ByteBudget::Holding answers_holding;
  if (flow && c.self->options.body_budget) {
    holding =
        Admission::list_flow(*c.self->options.body_budget, *c.control, &ConnectionControl::answer_flow, answer_share);
    answers_holding = Admission::list_flow(*c.self->admission.answer_budget(), *c.control,
                                           &ConnectionControl::answer_flow, answers_share);
  }
  auto ec = co_await write_response(c.stream, std::move(response), version, keep_alive, head_only, flow);
  co_return !ec && keep_alive;
}

// Admits a request whose head has been read, reads its body and answers it. True when the
// connection stays open for the next request.
Task<bool> serve_request(Connection& c, RequestParser& parser) {
  const unsigned version = parser.get().version();
  Request request = request_head(parser.get(), c.remote);
  const std::size_t body_limit = c.self->app->body_limit(request.method, request.path);
  // Held until the answer is written.
  ByteBudget::Share body_share(c.self->options.body_budget,
                               is_small_body(parser) ? ByteBudget::Claim::small_body : ByteBudget::Claim::bulk);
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
  c.control->client = client_of(parser.get()["x-agent-id"], c.remote);
  if (bad_host(parser.get()) || bad_framing(parser.get())) {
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
      self->admission.close_one_for_room();
      asio::steady_timer pause(self->executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    if (self->admission.count(ConnectionRole::http) >= self->options.max_connections &&
        !self->admission.close_one_for_room()) {
      // Every connection has a request being answered: refuse this one rather than grow without
      // bound.
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Answers go out whole at once: no waiting for the peer's acknowledgement of the last segment.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    asio::co_spawn(self->executor, serve_connection(self, std::move(socket)), [self](std::exception_ptr e) {
      if (!e) return;
      std::string what = "an error that is no std::exception";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      spdlog::error("HTTP connection ended with an error: {}", what);
      if (self->options.on_connection_error) self->options.on_connection_error(what);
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
  // A failure says what it means for the user in one sentence, without the library's source lines.
  beast::error_code ec;
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  const std::string& host = impl_->options.host;
  const std::uint16_t port = impl_->options.port;
  if (ec == asio::error::address_in_use) {
    throw std::runtime_error(fmt::format(
        "Port {} on {} is already taken; pick another with `mnera-engine <port>` or MNERA_ENGINE_PORT.", port, host));
  }
  if (ec) throw std::runtime_error(fmt::format("Cannot listen on port {} of {}: {}.", port, host, ec.message()));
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
    for (auto& [id, control] : self->admission.connections) controls.push_back(control);
    for (auto& control : controls) (control.get()->*member)();
  };
  each(&ConnectionControl::stop);
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline) -> Task<void> {
    while (!self->admission.connections.empty() && std::chrono::steady_clock::now() < deadline) {
      self->drained.expires_at(deadline);
      co_await self->drained.async_wait(as_tuple(use_awaitable));
    }
  };
  co_await wait_until(std::chrono::steady_clock::now() + self->options.stop_grace);
  if (self->admission.connections.empty()) co_return;
  each(&ConnectionControl::force_close);
  co_await wait_until(std::chrono::steady_clock::now() + FORCED_STOP_WAIT);
  if (!self->admission.connections.empty()) {
    spdlog::warn("{} connection(s) still open after the server stopped", self->admission.connections.size());
  }
}

}  // namespace mnera
