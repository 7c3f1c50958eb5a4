// The HTTP server over real sockets: keep-alive, Expect: 100-continue, body limits, HEAD, errors
// and the graceful stop.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/http_test_client.h"
#include "support/process.h"
#include "support/raw_socket.h"
#include "test_app.h"

namespace mnera::test {
namespace {

AccessPolicy keyed_policy() {
  return AccessPolicy(std::string("k"), AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1");
}

TEST(HttpServer, KeepsConnectionsAliveAcrossRequests) {
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>());
  EXPECT_NE(server.port(), 0);
  HttpConnection connection(server.port());
  Headers json;
  json.add("Content-Type", "application/json");
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = connection.call("POST", "/api/v1/remember", json, R"({"content":"héllo"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"content":"héllo","memory_type":"fact","importance":0.5})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
  // An answer without body keeps the framing of the connection intact.
  HttpReply no_content = connection.call("POST", "/api/v1/memories/audit/suppress", json, "{}");
  EXPECT_EQ(no_content.status, 204);
  EXPECT_TRUE(no_content.body.empty());
  HttpReply head = connection.call("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("content-length"), "15");
  EXPECT_EQ(connection.call("GET", "/health").body, R"({"status":"ok"})");

  Headers close;
  close.add("Connection", "close");
  EXPECT_EQ(connection.call("GET", "/health", close).status, 200);
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBody) {
  TestServer server(make_test_app(keyed_policy()), std::make_shared<EventBroadcaster>());
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  std::string body = R"({"content":"large upload"})";

  HttpConnection connection(server.port());
  connection.send_raw("POST /api/v1/remember HTTP/1.1\r\n" + host +
                      "X-Mnera-Key: k\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = connection.read_head();
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  connection.send_raw(body);
  HttpReply reply = connection.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["content"], "large upload");

  // Without the key the answer comes at once and the body is never asked for.
  HttpConnection refused(server.port());
  refused.send_raw("POST /api/v1/remember HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                   "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  HttpReply unauthorized = refused.read_reply();
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.body, R"({"error":"Unauthorized"})");
  EXPECT_TRUE(refused.closed_by_peer());

  // A declared length over the route's limit is refused at once, without "100 Continue".
  HttpConnection too_large(server.port());
  too_large.send_raw("POST /api/v1/upload HTTP/1.1\r\n" + host + "X-Mnera-Key: k\r\n" +
                     "Content-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  HttpReply limit = too_large.read_reply();
  EXPECT_EQ(limit.status, 413);
  EXPECT_EQ(limit.body, R"({"detail":"Request body too large"})");
  EXPECT_TRUE(too_large.closed_by_peer());
}

TEST(HttpServer, EnforcesTheBodyLimitOfTheRoute) {
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>());
  EXPECT_EQ(http_call(server.port(), "POST", "/api/v1/upload", {}, std::string(1024, 'x')).json()["bytes"], 1024);

  HttpReply too_large = http_call(server.port(), "POST", "/api/v1/upload", {}, std::string(1025, 'x'));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, R"({"detail":"Request body too large"})");

  // A chunked body has no declared length; the limit stops it while it is read.
  HttpConnection chunked(server.port());
  std::string chunk(800, 'y');
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  chunked.send_raw("POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   std::string(size_line) + chunk + "\r\n" + size_line + chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read_reply().status, 413);
  EXPECT_TRUE(chunked.closed_by_peer());

  // A declared length over the HTTP parser's own default (1 MiB) but within the route's limit is
  // read like any other body.
  Headers json;
  json.add("Content-Type", "application/json");
  std::string content(2 * 1024 * 1024, 'c');
  HttpReply large = http_call(server.port(), "POST", "/api/v1/remember", json, R"({"content":")" + content + "\"}");
  ASSERT_EQ(large.status, 200) << large.body.substr(0, 200);
  EXPECT_EQ(large.json()["content"].get<std::string>().size(), content.size());
}

TEST(HttpServer, MalformedRequestsAndServerErrors) {
  auto probe = std::make_shared<TestAppProbe>();
  TestServer server(make_test_app(open_policy(), probe), std::make_shared<EventBroadcaster>());
  HttpReply boom = http_call(server.port(), "GET", "/api/v1/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error");
  EXPECT_EQ(probe->crash_reports, 1);

  HttpConnection garbage(server.port());
  garbage.send_raw("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(garbage.read_reply().status, 400);
  EXPECT_TRUE(garbage.closed_by_peer());
}

TEST(HttpServer, RefusesMissingRepeatedOrContradictedHosts) {
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>());
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: elsewhere.example\r\n", 400},
      {"GET /health HTTP/1.1\r\n", 400},
      {"GET http://elsewhere.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 400},
      {"GET http://127.0.0.1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200},
      // HTTP/1.0 has no Host requirement.
      {"GET /health HTTP/1.0\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    HttpConnection connection(server.port());
    connection.send_raw(c.head + "Connection: close\r\n\r\n");
    EXPECT_EQ(connection.read_reply().status, c.status);
  }
}

TEST(HttpServer, ConnectionsBeyondTheCapCloseTheOldestIdleOnes) {
  ServerOptions options = TestServer::default_options();
  options.max_connections = 16;
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>(), options);
  // Clients that send half a request head and then nothing.
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < 32; ++i) {
    stalled.push_back(std::make_unique<HttpConnection>(server.port()));
    stalled.back()->send_raw("GET /health HTTP/1.1\r\nHo");
  }
  // A legitimate request is served at once.
  EXPECT_EQ(http_call(server.port(), "GET", "/health").status, 200);
  int closed = 0;
  for (auto& connection : stalled) closed += connection->closed_by_peer(200ms) ? 1 : 0;
  EXPECT_GE(closed, 16);
}

// An answer of fixed pieces that notes what the budget held as each was made.
class NotedPieces final : public AnswerPieces {
 public:
  NotedPieces(std::vector<std::string> parts, std::uint64_t bound, std::shared_ptr<ByteBudget> budget,
              std::shared_ptr<std::vector<std::uint64_t>> held_when_made)
      : parts_(std::move(parts)), bound_(bound), budget_(std::move(budget)), held_(std::move(held_when_made)) {}
  std::uint64_t next_bound() const override { return next_ < parts_.size() ? bound_ : 0; }
  std::uint64_t largest_bound() const override { return bound_; }
  Task<std::string> next() override {
    held_->push_back(budget_->held());
    co_return parts_[next_++];
  }

 private:
  std::vector<std::string> parts_;
  std::uint64_t bound_;
  std::shared_ptr<ByteBudget> budget_;
  std::shared_ptr<std::vector<std::uint64_t>> held_;
  std::size_t next_ = 0;
};

TEST(HttpServer, AnswersInPiecesAreHeldAPieceAtATimeAndRefusedWhenOneNeverFits) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  // Answers may hold 2 MiB together.
  auto budget = std::make_shared<ByteBudget>(8 * MiB);
  auto held = std::make_shared<std::vector<std::uint64_t>>();
  const std::vector<std::string> parts{std::string(100 * 1024, 'a'), "", std::string(300 * 1024, 'b'), "}"};
  std::string whole;
  for (const auto& part : parts) whole += part;
  Router router;
  router.get("/pieces", [&](Request&) -> Task<Response> {
    co_return Response::json_pieces(std::make_shared<NotedPieces>(parts, MiB, budget, held));
  });
  router.get("/too-large", [&](Request&) -> Task<Response> {
    co_return Response::json_pieces(std::make_shared<NotedPieces>(parts, 3 * MiB, budget, held));
  });
  ServerOptions options = TestServer::default_options();
  options.body_budget = budget;
  TestServer server(std::make_shared<Application>(std::move(router), open_policy()),
                    std::make_shared<EventBroadcaster>(), options);
  HttpConnection connection(server.port());
  HttpReply answer = connection.call("GET", "/pieces");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
  EXPECT_EQ(answer.body, whole);
  // Each piece was held before it was made, and only its own bound was.
  EXPECT_EQ(*held, std::vector<std::uint64_t>(parts.size(), MiB));
  // The head alone, and the connection stays usable.
  held->clear();
  HttpReply head = connection.call("HEAD", "/pieces");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(held->empty());
  // A piece that could never fit is refused at once, and every time, on a connection kept open.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpReply refused = connection.call("GET", "/too-large");
    EXPECT_EQ(refused.status, 413);
    EXPECT_NE(refused.body.find("Answer too large"), std::string::npos) << refused.body;
  }
  EXPECT_TRUE(held->empty());
  EXPECT_EQ(connection.call("GET", "/pieces").body, whole);
  EXPECT_EQ(server.on_loop([&] { return budget->held(); }), 0u);
}

TEST(HttpServer, AtTheCapTheAnswerUnreadLongestMakesRoom) {
  Router router;
  router.get("/health", [](Request&) -> Task<Response> { co_return Response::json({{"status", "ok"}}); });
  router.get("/large", [](Request&) -> Task<Response> {
    co_return Response::bytes(std::string(16 * 1024 * 1024, 'x'), "application/octet-stream");
  });
  ServerOptions options = TestServer::default_options();
  options.max_connections = 4;
  TestServer server(std::make_shared<Application>(std::move(router), open_policy()),
                    std::make_shared<EventBroadcaster>(), options);
  const std::string request = "GET /large HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  // Every place is taken by a client whose answer is being written and who reads none of it.
  std::vector<std::unique_ptr<RawSocket>> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(std::make_unique<RawSocket>(server.port(), 4096));
    ASSERT_TRUE(unread.back()->send_all(request));
    ASSERT_TRUE(unread.back()->read_until("\r\n\r\n", 30s)) << "client " << i;
  }
  // A newcomer is served, and the place it took was that of the answer unread longest.
  EXPECT_EQ(http_call(server.port(), "GET", "/health").status, 200);
  EXPECT_TRUE(unread.front()->closed_by_peer(30s));
  for (std::size_t i = 1; i < unread.size(); ++i) EXPECT_FALSE(unread[i]->closed_by_peer(200ms)) << "client " << i;
}

TEST(HttpServer, AHalfSentHeadGetsTheShortHeaderTime) {
  ServerOptions options = TestServer::default_options();
  options.header_timeout = std::chrono::seconds(1);
  options.idle_timeout = std::chrono::seconds(60);
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>(), options);
  HttpConnection stalled(server.port());
  stalled.send_raw("GET /health HTTP/1.1\r\nHo");
  HttpConnection kept(server.port());
  EXPECT_EQ(kept.call("GET", "/health").status, 200);
  // Opened after `kept` went idle: once the server has closed it, `kept` has been idle for longer
  // than the header time.
  HttpConnection silent(server.port());
  // Bounded below the idle time, which would close them too.
  EXPECT_TRUE(stalled.closed_by_peer(30s));
  EXPECT_TRUE(silent.closed_by_peer(30s));
  // A keep-alive connection between requests waits for the idle time instead.
  EXPECT_EQ(kept.call("GET", "/health").status, 200);
}

// True once the server no longer accepts connections (its stop has begun).
bool refuses_connections(std::uint16_t port) {
  try {
    HttpConnection probe(port);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

TEST(HttpServer, GracefulStopLetsARunningRequestAnswer) {
  // The handler waits until the test opens its gate, so the stop surely finds it running.
  struct Gate {
    std::atomic<bool> started{false};
    asio::steady_timer* timer = nullptr;  // used on the loop only
  };
  auto gate = std::make_shared<Gate>();
  Router r;
  r.get("/slow", [gate](Request&) -> Task<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    gate->timer = &timer;
    gate->started = true;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    gate->timer = nullptr;
    co_return Response::json({{"done", true}});
  });
  auto app = std::make_shared<Application>(std::move(r), open_policy());
  TestServer server(app, std::make_shared<EventBroadcaster>());
  HttpConnection idle(server.port());  // connected, no request: closed by the stop

  std::future<HttpReply> slow =
      std::async(std::launch::async, [&] { return http_call(server.port(), "GET", "/slow"); });
  ASSERT_TRUE(wait_until([&] { return gate->started.load(); }, 60s));
  std::future<void> stopping = std::async(std::launch::async, [&] { server.stop(); });
  ASSERT_TRUE(wait_until([&] { return refuses_connections(server.port()); }, 60s));
  EXPECT_TRUE(idle.closed_by_peer());
  server.on_loop([&] { gate->timer->cancel(); });
  HttpReply reply = slow.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["done"], true);
  EXPECT_EQ(reply.header("connection"), "close");
  stopping.get();
}

TEST(HttpServer, GracefulStopLetsAnAnswerBeingWrittenFinish) {
  // An answer far larger than the socket buffers: while the client does not read, the server is
  // still writing it when the stop begins.
  constexpr std::size_t SIZE = 32u * 1024 * 1024;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.get("/large", [answered](Request&) -> Task<Response> {
    *answered = true;
    co_return Response::bytes(std::string(SIZE, 'z'), "application/octet-stream");
  });
  // A grace time no loaded machine reaches: the stop must wait for the answer, not cut it.
  ServerOptions options = TestServer::default_options();
  options.stop_grace = std::chrono::minutes(2);
  TestServer server(std::make_shared<Application>(std::move(r), open_policy()), std::make_shared<EventBroadcaster>(),
                    options);
  HttpConnection client(server.port());
  client.send_raw("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return answered->load(); }, 60s));
  std::future<void> stopping = std::async(std::launch::async, [&] { server.stop(); });
  ASSERT_TRUE(wait_until([&] { return refuses_connections(server.port()); }, 60s));
  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), SIZE);
  EXPECT_TRUE(client.closed_by_peer());
  stopping.get();
}

}  // namespace
}  // namespace mnera::test
