#include "docker/docker_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace mnera {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

DockerTransport::DockerTransport(std::string socket_path, DockerTransportOptions options)
    : socket_path_(std::move(socket_path)), options_(std::move(options)) {}

DockerHttpResponse DockerTransport::request(std::string_view method, std::string_view target, std::string body) const {
  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) throw std::invalid_argument("unknown HTTP method " + std::string(method));

  asio::io_context io;
  beast::basic_stream<asio::local::stream_protocol> stream(io);
  DockerHttpResponse answer;
  auto exchange = [&]() -> asio::awaitable<void> {
    stream.expires_after(options_.timeout);
    co_await stream.async_connect(asio::local::stream_protocol::endpoint(socket_path_), asio::use_awaitable);
    http::request<http::string_body> request{verb, options_.api_prefix + std::string(target), 11};
    // The daemon requires a Host header; any name does over a local socket.
    request.set(http::field::host, "localhost");
    request.set(http::field::user_agent, "mnera-engine");
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
    co_await http::async_write(stream, request, asio::use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(options_.max_body_bytes);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& response = parser.get();
    answer.status = response.result_int();
    answer.content_type = std::string(response[http::field::content_type]);
    answer.body = std::move(response.body());
    beast::error_code ignored;
    stream.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  };
  std::exception_ptr failure;
  asio::co_spawn(io, exchange(), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      if (e.code() == beast::error::timeout) throw DockerTransportError("Timeout error");
      throw DockerTransportError("Cannot talk to the Docker daemon at " + socket_path_ + ": " + e.code().message());
    }
  }
  return answer;
}

}  // namespace mnera
