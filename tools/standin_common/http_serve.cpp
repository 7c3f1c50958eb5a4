#include "http_serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <memory>

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

asio::awaitable<void> session(asio::ip::tcp::socket socket, std::shared_ptr<Handler> handler,
                              std::uint64_t connection) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
    if (rec) break;
    auto req = parser.release();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : req) request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    request.body = std::move(req.body());
    request.connection = connection;
    Reply reply = (*handler)(request);

    if (reply.delay_ms > 0) {
      asio::steady_timer timer(stream.get_executor());
      timer.expires_after(std::chrono::milliseconds(reply.delay_ms));
      co_await timer.async_wait(as_tuple_awaitable);
    }
    if (reply.drop) break;
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(reply.status));
    res.set(http::field::content_type, reply.content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, res, as_tuple_awaitable);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace

std::optional<std::string> Request::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  for (std::uint64_t accepted = 1;; ++accepted) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), shared, accepted), asio::detached);
  }
}

std::string base_url(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_unspecified()) {
    address = address.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
  }
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(endpoint.port());
}

std::optional<unsigned short> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long port = std::stoul(text);
  if (port > 65535) return std::nullopt;
  return static_cast<unsigned short>(port);
}

}  // namespace standin
