// Request heads and bodies as the server reads them off one connection (up to a few requests in a
// row), through the engine's whole application without sockets: Beast's parser with the server's
// head limit, the Host check, the WebSocket handshake checks, the origin and key checks, each
// route's body limit, media type and JSON reader, and the route itself on a fresh embedded store.
// An unhandled error (a bare 500) is a finding. Routes that act on this machine's folders (the
// onboarding scan's roots, the workspace watcher) are passed over: their readers have targets
// of their own.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/http/request_head.h"
#include "support/engine_app.h"
#include "support/fuzz_support.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using mnera::fuzz::EngineApp;

constexpr int MAX_REQUESTS = 4;

bool acts_on_machine_folders(const mnera::Request& request) {
  return request.path == "/api/v1/onboarding/scan" || request.path.starts_with("/api/v1/watcher/");
}

// Feeds `bytes` to the parser until `done` holds; false when the bytes end first or do not parse.
template <class Done>
bool feed(http::request_parser<http::string_body>& parser, std::string_view bytes, std::size_t& used, Done done) {
  while (!done()) {
    beast::error_code ec;
    std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec || (n == 0 && used == bytes.size())) return false;
  }
  return true;
}

// Serves the request at the front of `bytes`; the bytes it took, or nullopt when the connection
// would end here.
std::optional<std::size_t> serve_one(EngineApp& engine, std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(mnera::REQUEST_HEADER_LIMIT);
  parser.body_limit(boost::none);
  std::size_t used = 0;
  if (!feed(parser, bytes, used, [&] { return parser.is_header_done(); })) return std::nullopt;
  if (mnera::bad_host(parser.get())) return std::nullopt;
  mnera::Request request = mnera::request_head(parser.get(), "127.0.0.1:40000");
  if (beast::websocket::is_upgrade(parser.get())) {
    engine.app->check_websocket(request);
    return std::nullopt;
  }
  if (!parser.is_done() && engine.app->check_head(request)) return std::nullopt;
  std::size_t limit = engine.app->body_limit(request.method, request.path);
  if (auto length = parser.content_length(); length && *length > limit) return std::nullopt;
  parser.body_limit(limit);
  if (!feed(parser, bytes, used, [&] { return parser.is_done(); })) return std::nullopt;
  auto message = parser.release();
  request.body = std::move(message.body());
  if (acts_on_machine_folders(request)) return used;
  mnera::fuzz::run_to_end(engine.io, engine.app->handle(std::move(request)));
  if (!message.keep_alive()) return std::nullopt;
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EngineApp& engine = mnera::fuzz::engine_app();
  std::string_view rest = mnera::fuzz::text_of(data, size);
  for (int i = 0; i < MAX_REQUESTS && !rest.empty(); ++i) {
    auto used = serve_one(engine, rest);
    if (!used) break;
    rest.remove_prefix(*used);
  }
  return 0;
}
