#include "support/http_test_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace mnera::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto IO_TIMEOUT = 60s;

// Runs one client operation on the client's own loop until it finishes.
template <class T>
T run_client(asio::io_context& io, Task<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

HttpReply to_reply(http::response<http::string_body>& res) {
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) reply.headers.add(std::string(field.name_string()), std::string(field.value()));
  reply.body = std::move(res.body());
  return reply;
}

}  // namespace

struct HttpConnection::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  std::uint16_t port;
};

HttpConnection::HttpConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->stream.expires_after(IO_TIMEOUT);
  run_client(impl_->io, [](Impl* impl) -> Task<void> {
    co_await impl->stream.async_connect(loopback(impl->port), use_awaitable);
  }(impl_.get()));
}

HttpConnection::~HttpConnection() = default;

HttpReply HttpConnection::call(std::string method, std::string target, Headers headers, std::string body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  if (!headers.contains("host")) req.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port));
  for (const auto& [name, value] : headers.fields()) req.insert(name, value);
  req.body() = std::move(body);
  if (!req.body().empty() || method == "POST" || method == "PUT") req.prepare_payload();
  return run_client(impl_->io, [](Impl* impl, http::request<http::string_body> request) -> Task<HttpReply> {
    impl->stream.expires_after(IO_TIMEOUT);
    co_await http::async_write(impl->stream, request, use_awaitable);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (request.method() == http::verb::head) parser.skip(true);
    co_await http::async_read(impl->stream, impl->buffer, parser, use_awaitable);
    auto res = parser.release();
    co_return to_reply(res);
  }(impl_.get(), std::move(req)));
}

void HttpConnection::send_raw(std::string bytes) {
  run_client(impl_->io, [](Impl* impl, std::string data) -> Task<void> {
    impl->stream.expires_after(IO_TIMEOUT);
    co_await asio::async_write(impl->stream, asio::buffer(data), use_awaitable);
  }(impl_.get(), std::move(bytes)));
}

std::string HttpConnection::read_head() {
  return run_client(impl_->io, [](Impl* impl) -> Task<std::string> {
    impl->stream.expires_after(IO_TIMEOUT);
    // Asio copies a Beast buffer handed to read_until, so read into a string and put back what
    // came after the head for the next reply.
    std::string data = beast::buffers_to_string(impl->buffer.data());
    impl->buffer.consume(impl->buffer.size());
    std::size_t n =
        co_await asio::async_read_until(impl->stream, asio::dynamic_buffer(data), "\r\n\r\n", use_awaitable);
    std::string rest = data.substr(n);
    auto space = impl->buffer.prepare(rest.size());
    asio::buffer_copy(space, asio::buffer(rest));
    impl->buffer.commit(rest.size());
    data.resize(n);
    co_return data;
  }(impl_.get()));
}

HttpReply HttpConnection::read_reply() {
  return run_client(impl_->io, [](Impl* impl) -> Task<HttpReply> {
    impl->stream.expires_after(IO_TIMEOUT);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read(impl->stream, impl->buffer, parser, use_awaitable);
    auto res = parser.release();
    co_return to_reply(res);
  }(impl_.get()));
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  return run_client(impl_->io, [](Impl* impl, std::chrono::milliseconds limit) -> Task<bool> {
    impl->stream.expires_after(limit);
    for (;;) {
      impl->buffer.clear();
      auto [ec, n] = co_await impl->stream.async_read_some(impl->buffer.prepare(64 * 1024), as_tuple(use_awaitable));
      if (ec == beast::error::timeout) co_return false;
      if (ec) co_return true;
    }
  }(impl_.get(), timeout));
}

HttpReply http_call(std::uint16_t port, std::string method, std::string target, Headers headers, std::string body) {
  HttpConnection connection(port);
  return connection.call(std::move(method), std::move(target), std::move(headers), std::move(body));
}

HttpReply post_json(std::uint16_t port, std::string target, const nlohmann::json& body, Headers headers) {
  headers.set("content-type", "application/json");
  return http_call(port, "POST", std::move(target), std::move(headers), body.dump());
}

HttpReply post_archive(std::uint16_t port, std::string target, const std::string& archive,
                       const std::string& filename) {
  const std::string boundary = "----archive-upload";
  Headers form;
  form.set("content-type", "multipart/form-data; boundary=" + boundary);
  std::string upload = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + archive + "\r\n--" + boundary +
                       "--\r\n";
  return http_call(port, "POST", std::move(target), std::move(form), std::move(upload));
}

nlohmann::json expect_json(const HttpReply& reply, int status, const std::string& target) {
  EXPECT_EQ(reply.status, status) << target << " answered " << reply.body;
  return reply.body.empty() ? nlohmann::json() : reply.json();
}

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  bool timed_out = false;
  websocket::response_type handshake_response;
};

namespace {

Task<beast::error_code> ws_connect(WsClient::Impl* impl, std::uint16_t port, Headers headers, std::string target,
                                   std::optional<int> receive_buffer = std::nullopt) {
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(IO_TIMEOUT);
  if (receive_buffer) {
    lowest.socket().open(tcp::v4());
    lowest.socket().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  }
  co_await lowest.async_connect(loopback(port), use_awaitable);
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers.fields()) req.set(name, value);
  }));
  auto [ec] = co_await impl->ws.async_handshake(impl->handshake_response, "127.0.0.1:" + std::to_string(port), target,
                                                as_tuple(use_awaitable));
  co_return ec;
}

}  // namespace

WsClient::WsClient(std::uint16_t port, Headers headers, std::string target, std::optional<int> receive_buffer)
    : impl_(std::make_unique<Impl>()) {
  auto ec = run_client(impl_->io, ws_connect(impl_.get(), port, std::move(headers), std::move(target), receive_buffer));
  if (ec) {
    throw std::runtime_error("WebSocket handshake refused: " + std::to_string(impl_->handshake_response.result_int()));
  }
}

WsClient::~WsClient() = default;

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  impl_->timed_out = false;
  return run_client(impl_->io, [](Impl* impl, std::chrono::milliseconds limit) -> Task<std::optional<std::string>> {
    beast::get_lowest_layer(impl->ws).expires_after(limit);
    impl->buffer.clear();
    auto [ec, n] = co_await impl->ws.async_read(impl->buffer, as_tuple(use_awaitable));
    if (ec == beast::error::timeout) impl->timed_out = true;
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(impl->buffer.data());
  }(impl_.get(), timeout));
}

bool WsClient::timed_out() const { return impl_->timed_out; }

std::optional<int> WsClient::close_code() const {
  const auto& reason = impl_->ws.reason();
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return static_cast<int>(reason.code);
}

void WsClient::send_text(std::string text) {
  run_client(impl_->io, [](Impl* impl, std::string message) -> Task<void> {
    beast::get_lowest_layer(impl->ws).expires_after(IO_TIMEOUT);
    impl->ws.text(true);
    co_await impl->ws.async_write(asio::buffer(message), use_awaitable);
  }(impl_.get(), std::move(text)));
}

void WsClient::ping() {
  run_client(impl_->io, [](Impl* impl) -> Task<void> {
    beast::get_lowest_layer(impl->ws).expires_after(IO_TIMEOUT);
    co_await impl->ws.async_ping({}, use_awaitable);
  }(impl_.get()));
}

void WsClient::close() {
  run_client(impl_->io, [](Impl* impl) -> Task<void> {
    beast::get_lowest_layer(impl->ws).expires_after(IO_TIMEOUT);
    co_await impl->ws.async_close(websocket::close_code::normal, use_awaitable);
    // Read until the server's close frame arrives.
    for (;;) {
      auto [ec, n] = co_await impl->ws.async_read(impl->buffer, as_tuple(use_awaitable));
      if (ec) break;
      impl->buffer.clear();
    }
  }(impl_.get()));
}

int ws_handshake_status(std::uint16_t port, Headers headers, std::string target, std::string* body) {
  WsClient::Impl impl;
  auto ec = run_client(impl.io, ws_connect(&impl, port, std::move(headers), std::move(target)));
  if (body) *body = impl.handshake_response.body();
  if (!ec) return 101;
  return static_cast<int>(impl.handshake_response.result_int());
}

ServerOptions TestServer::default_options() {
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.stop_grace = 2000ms;
  return options;
}

TestServer::TestServer(std::shared_ptr<Application> app, std::shared_ptr<EventBroadcaster> broadcaster,
                       ServerOptions options)
    : app_(std::move(app)), broadcaster_(std::move(broadcaster)) {
  server_ = std::make_unique<HttpServer>(io_.get_executor(), app_, broadcaster_, std::move(options));
  server_->listen();
  server_->start();
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

void TestServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  auto done = asio::co_spawn(io_, server_->stop(), asio::use_future);
  done.get();
}

TestServer::~TestServer() {
  stop();
  io_.stop();
  thread_.join();
}

std::optional<nlohmann::json> next_event(WsClient& ws, const std::string& event_type) {
  while (auto text = ws.read_text(std::chrono::seconds(60))) {
    nlohmann::json event = nlohmann::json::parse(*text);
    if (event["event_type"] == event_type) return event;
  }
  return std::nullopt;
}

}  // namespace mnera::test
