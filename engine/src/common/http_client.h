// A small asynchronous HTTP/1.1 client for the engine's outgoing calls (local-model service, peer
// probes, Qdrant, crash reports): one connection per request (or kept alive through an
// HttpConnectionPool), a time-out on every phase, no redirects followed, https with peer and
// host-name verification.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.h"

namespace mnera {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Time limit of each phase of a request; the read limit covers the whole response.
struct HttpTimeouts {
  std::chrono::milliseconds resolve{30000};
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds tls{30000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds read{30000};

  // The same limit for every phase.
  static HttpTimeouts all(std::chrono::milliseconds limit) { return {limit, limit, limit, limit, limit}; }
  static HttpTimeouts all_seconds(double seconds);
};

struct HttpRequestSpec {
  std::string method = "GET";
  // http:// or https:// URL. A user:password@ part is sent as Basic authorization unless
  // `headers` hold an Authorization header.
  std::string url;
  HttpHeaders headers;  // Host, Content-Length and (for a body) Content-Type are added when absent
  std::string body;
  HttpTimeouts timeouts;
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // PEM file of the certificate authorities to trust for https; empty: OpenSSL's default paths.
  std::string ca_file;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // as sent, else the standard phrase of the status
  HttpHeaders headers;
  std::string body;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// The kinds of transport failure; kind_name() gives the text used in messages.
enum class HttpErrorKind {
  invalid_url,      // "InvalidURL"
  invalid_request,  // "LocalProtocolError": a method or header that cannot be sent as is
  unsupported,      // "UnsupportedProtocol"
  connect,          // "ConnectError": name resolution, connection or TLS handshake failed
  connect_timeout,  // "ConnectTimeout": resolve, connect or TLS handshake ran out of time
  write,            // "WriteError"
  write_timeout,    // "WriteTimeout"
  read,             // "ReadError"
  read_timeout,     // "ReadTimeout"
  protocol,         // "RemoteProtocolError": the answer is not valid HTTP or too large
};

// A request that got no HTTP answer. what() is the failure's own text.
class HttpClientError : public std::runtime_error {
 public:
  HttpClientError(HttpErrorKind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
  HttpErrorKind kind() const { return kind_; }
  const char* kind_name() const;
  bool is_timeout() const;

 private:
  HttpErrorKind kind_;
};

// Sends one request and reads its answer; any status is an answer (3xx included). Throws
// HttpClientError when no answer arrives.
Task<HttpResponse> http_request(HttpRequestSpec spec);

// Keeps plain-HTTP connections open between requests to the same origin (host and port), so a
// client that calls one service often pays the connect once. https requests and requests that
// name their own Connection header go through http_request unchanged. An idle connection stays
// registered with the event loop that used it last, so the next request from that loop reuses it
// without any set-up; a request from another loop takes only connections that are not registered
// elsewhere, and when a loop shuts down its connections are kept as bare sockets for the next one.
// One pool serves callers on any event loop; it is safe to share between threads.
class HttpConnectionPool {
 public:
  // At most `max_idle` connections are kept idle; more are closed.
  explicit HttpConnectionPool(std::size_t max_idle = 8);
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;

  // As http_request. An idle connection of the origin is used when there is one and the peer has
  // not closed it meanwhile (nor does the request fail to be written on it); else a new
  // connection. The connection is kept for the next request when the answer allows it.
  Task<HttpResponse> send(HttpRequestSpec spec);
  // Closes every idle connection; later requests open new ones.
  void close();
  // Connections held idle now.
  std::size_t idle_count() const;

 private:
  struct Idle;
  struct Impl;
  struct LoopHook;
  std::shared_ptr<Impl> impl_;
};

// True when `e` itself (not its nested causes) is a time-out: a timed-out HttpClientError, or a
// std::system_error / boost::system::system_error whose code means "timed out".
bool is_timeout_error(const std::exception& e);

// `url` with any user:password@ part of its authority removed, for messages and logs (works on
// text that does not parse as a URL too).
std::string redact_url_credentials(std::string_view url);

}  // namespace mnera
