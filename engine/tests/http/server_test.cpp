// The HTTP server over real sockets: keep-alive, Expect: 100-continue, body limits, HEAD, errors
// and the graceful stop.
#include <gtest/gtest.h>

#include "support/http_test_client.h"
#include "support/process.h"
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
  connection.send_raw("POST /api/v1/remember HTTP/1.1\r\n" + host + "X-Mnera-Key: k\r\nContent-Type: application/json\r\n" +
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

TEST(HttpServer, GracefulStopLetsARunningRequestAnswer) {
  Router r;
  auto started = std::make_shared<std::atomic<bool>>(false);
  r.get("/slow", [started](Request&) -> Task<Response> {
    *started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::json({{"done", true}});
  });
  auto app = std::make_shared<Application>(std::move(r), open_policy());
  TestServer server(app, std::make_shared<EventBroadcaster>());
  HttpConnection idle(server.port());  // connected, no request: closed by the stop

  std::future<HttpReply> slow = std::async(std::launch::async, [&] { return http_call(server.port(), "GET", "/slow"); });
  ASSERT_TRUE(wait_until([&] { return started->load(); }, 5000ms));
  server.stop();
  HttpReply reply = slow.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_THROW(HttpConnection{server.port()}, std::exception);  // no longer accepting
}

}  // namespace
}  // namespace mnera::test
