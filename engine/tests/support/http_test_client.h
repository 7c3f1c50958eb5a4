// Test-side HTTP and WebSocket clients over real loopback sockets, each with bounded waits, and a
// runner that serves an Application on a background event loop.
#pragma once
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api/http/application.h"
#include "api/http/event_broadcaster.h"
#include "api/http/http_server.h"
#include "api/http/http_types.h"

namespace mnera::test {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  // The body with its members in the order they were sent, for checks of member order.
  nlohmann::ordered_json ordered_json() const { return nlohmann::ordered_json::parse(body); }
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

// One keep-alive HTTP/1.1 connection to 127.0.0.1:port.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  // Sends a request (Host: 127.0.0.1:port unless given) and reads the answer.
  HttpReply call(std::string method, std::string target, Headers headers = {}, std::string body = {});
  // Writes raw bytes.
  void send_raw(std::string bytes);
  // Reads raw bytes up to and including the first blank line (an interim or final head).
  std::string read_head();
  // Reads one answer.
  HttpReply read_reply();
  // True when the server closes the connection within the timeout (EOF or reset).
  bool closed_by_peer(std::chrono::milliseconds timeout = 5000ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
HttpReply http_call(std::uint16_t port, std::string method, std::string target, Headers headers = {},
                    std::string body = {});
// POST of `body` as JSON on a fresh connection.
HttpReply post_json(std::uint16_t port, std::string target, const nlohmann::json& body, Headers headers = {});
// POST of `archive` as the file of a multipart form (the import routes' upload) on a fresh
// connection; `target` may carry the query.
HttpReply post_archive(std::uint16_t port, std::string target, const std::string& archive,
                       const std::string& filename = "a.mnerapack");
// The JSON body of `reply` (null when it is empty), after checking that `target` answered `status`.
nlohmann::json expect_json(const HttpReply& reply, int status, const std::string& target);

// A WebSocket client of ws://127.0.0.1:port/ws.
class WsClient {
 public:
  // Connects and completes the handshake with the extra headers; throws std::runtime_error when
  // the server refuses (see ws_handshake_status). `receive_buffer` fixes the socket's receive
  // buffer size (a small one makes a client that does not read stall its sender quickly).
  explicit WsClient(std::uint16_t port, Headers headers = {}, std::string target = "/ws",
                    std::optional<int> receive_buffer = std::nullopt);
  ~WsClient();
  // The next text message, or nullopt when the connection ended (or nothing came in time: see
  // timed_out()).
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = 5000ms);
  bool timed_out() const;
  // The close code the server sent, when it closed with a close frame.
  std::optional<int> close_code() const;
  void send_text(std::string text);
  void ping();
  // Sends a close frame and waits for the server's answer.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads live events until one of `event_type` arrives; nullopt when none comes in time.
std::optional<nlohmann::json> next_event(WsClient& ws, const std::string& event_type);

// The status of a WebSocket handshake: 101 when accepted (then closed), else the refusal's status;
// `body` receives the refusal's body.
int ws_handshake_status(std::uint16_t port, Headers headers = {}, std::string target = "/ws",
                        std::string* body = nullptr);

// Serves an application on 127.0.0.1 with an ephemeral port, on an event loop of its own thread.
class TestServer {
 public:
  TestServer(std::shared_ptr<Application> app, std::shared_ptr<EventBroadcaster> broadcaster,
             ServerOptions options = default_options());
  ~TestServer();
  static ServerOptions default_options();

  std::uint16_t port() const { return server_->port(); }
  EventBroadcaster& broadcaster() { return *broadcaster_; }
  // Runs `fn` on the event loop and waits for its result.
  template <class F>
  auto on_loop(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }
  // Runs the server's graceful stop and waits for it.
  void stop();

 private:
  asio::io_context io_;
  std::shared_ptr<Application> app_;
  std::shared_ptr<EventBroadcaster> broadcaster_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace mnera::test
