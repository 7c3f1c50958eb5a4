// HTTP/1.1 over a Unix-domain socket, the way the Docker Engine API is reached: one connection per
// request, a Host header, one time limit for the whole exchange and a generous body limit. Blocking:
// call it from a worker thread, never from the event loop. The desktop program reuses it with its
// fixed socket path.
#pragma once
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mnera {

// The daemon could not be reached or did not answer in time; what() says why ("Timeout error"
// when the time limit ran out).
class DockerTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DockerTransportOptions {
  // Limit of one whole request (connect, send, receive).
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Put in front of every request path, e.g. "/v1.45"; empty: the daemon's own version.
  std::string api_prefix;
  // Largest response body accepted (logs can be long).
  std::size_t max_body_bytes = 256u * 1024 * 1024;
};

struct DockerHttpResponse {
  int status = 0;
  std::string content_type;
  std::string body;
};

class DockerTransport {
 public:
  // A transport to the daemon listening on `socket_path`; nothing is connected yet.
  explicit DockerTransport(std::string socket_path, DockerTransportOptions options = {});

  // Sends one request (`target` is the path and query, without the API prefix) and answers
  // whatever status the daemon gives. Throws DockerTransportError when the exchange fails.
  DockerHttpResponse request(std::string_view method, std::string_view target, std::string body = {}) const;

  const std::string& socket_path() const { return socket_path_; }
  const DockerTransportOptions& options() const { return options_; }

 private:
  const std::string socket_path_;
  const DockerTransportOptions options_;
};

}  // namespace mnera
