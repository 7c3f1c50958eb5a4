// The small HTTP/1.1 server loop that the stand-in programs share: one coroutine per connection,
// keep-alive, one handler call per request.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace standin {

struct Request {
  std::string method;
  std::string target;                          // as sent, query included
  std::string path;                            // the target without its query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::uint64_t connection = 0;  // the connection it came on: 1 for the first one accepted, and so on

  // The header of that (lower-case) name, when sent.
  std::optional<std::string> header(const std::string& name) const;
};

// One answer, before it is written.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;   // wait this long before answering
  bool drop = false;  // close the connection without an answer
};

using Handler = std::function<Reply(const Request&)>;

// Accepts connections on `acceptor` until it is closed, one coroutine per connection. Each
// connection's requests are handled one at a time on the acceptor's executor; connections run side
// by side when several threads run that executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler);

// The port a command-line value names: decimal digits only, 0 to 65535; nullopt otherwise.
std::optional<unsigned short> parse_port(const std::string& text);

// "http://127.0.0.1:<port>" for a listening endpoint (loopback for an unspecified address).
std::string base_url(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace standin
