// The live-event WebSocket over real sockets: fan-out in order, slow clients dropped, handshake
// checks, client frames, and the server's stop.
#include <gtest/gtest.h>

#include <future>

#include "support/http_test_client.h"
#include "support/process.h"
#include "support/raw_socket.h"
#include "test_app.h"

namespace mnera::test {
namespace {

using ojson = nlohmann::ordered_json;

void publish_on(TestServer& server, int from, int to, std::size_t padding = 0) {
  server.on_loop([&] {
    for (int i = from; i < to; ++i) {
      server.broadcaster().publish(
          make_live_event("memory_write", "2026-03-01T10:00:00+00:00", {{"n", i}, {"pad", std::string(padding, 'p')}}));
    }
  });
}

std::size_t subscribers(TestServer& server) {
  return server.on_loop([&] { return server.broadcaster().subscriber_count(); });
}

TEST(LiveEventSocket, TwoClientsReceiveEveryEventInOrder) {
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>());
  WsClient a(server.port());
  WsClient b(server.port());
  ASSERT_TRUE(wait_until([&] { return subscribers(server) == 2; }, 60s));
  constexpr int N = 50;
  publish_on(server, 0, N);
  for (WsClient* client : {&a, &b}) {
    for (int i = 0; i < N; ++i) {
      auto text = client->read_text();
      ASSERT_TRUE(text) << "event " << i;
      ojson event = ojson::parse(*text);
      EXPECT_EQ(event["event_type"], "memory_write");
      EXPECT_EQ(event["payload"]["n"], i);
    }
  }
  // Exactly once: the next message of each client is the next event published.
  publish_on(server, N, N + 1);
  for (WsClient* client : {&a, &b}) {
    auto text = client->read_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(ojson::parse(*text)["payload"]["n"], N);
  }
}

TEST(LiveEventSocket, AClientThatVanishesIsRemovedAndThePublisherGoesOn) {
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>());
  WsClient stays(server.port());
  auto vanishes = std::make_unique<WsClient>(server.port());
  ASSERT_TRUE(wait_until([&] { return subscribers(server) == 2; }, 60s));
  publish_on(server, 0, 1);
  ASSERT_TRUE(vanishes->read_text());
  vanishes.reset();  // the connection drops without a close frame
  for (int i = 1; i < 20; ++i) {
    publish_on(server, i, i + 1);
  }
  for (int i = 0; i < 20; ++i) {
    auto text = stays.read_text();
    ASSERT_TRUE(text) << "event " << i;
    EXPECT_EQ(ojson::parse(*text)["payload"]["n"], i);
  }
  EXPECT_TRUE(wait_until([&] { return subscribers(server) == 1; }, 60s));
}

TEST(LiveEventSocket, ANonReadingClientIsDroppedWhileTheOtherGetsEverything) {
  // Small queues and a small receive buffer, so that the stalled client overflows soon after
  // the socket buffers between it and the server are full.
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>(8));
  WsClient reader(server.port());
  WsClient stalled(server.port(), {}, "/ws", 4096);
  ASSERT_TRUE(wait_until([&] { return subscribers(server) == 2; }, 60s));
  constexpr int N = 200;
  for (int i = 0; i < N; ++i) {
    publish_on(server, i, i + 1, 64 * 1024);  // the publisher never waits for the stalled client
    auto text = reader.read_text();
    ASSERT_TRUE(text) << "event " << i;
    EXPECT_EQ(ojson::parse(*text)["payload"]["n"], i);
  }
  EXPECT_EQ(subscribers(server), 1u);
  // The stalled client finds its connection torn down after what was already in flight.
  std::optional<std::string> text;
  int received = 0;
  while ((text = stalled.read_text())) ++received;
  EXPECT_FALSE(stalled.timed_out());
  EXPECT_LT(received, N);
}

TEST(LiveEventSocket, ClientFramesAreDiscardedPingAndCloseWork) {
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>());
  {
    WsClient client(server.port());
    client.send_text("hello engine");
    client.ping();
    ASSERT_TRUE(wait_until([&] { return subscribers(server) == 1; }, 60s));
    publish_on(server, 0, 1);
    auto text = client.read_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(ojson::parse(*text)["payload"]["n"], 0);
    client.close();
  }
  EXPECT_TRUE(wait_until([&] { return subscribers(server) == 0; }, 60s));
  publish_on(server, 1, 2);  // nobody listening: nothing kept for later clients
  WsClient late(server.port());
  ASSERT_TRUE(wait_until([&] { return subscribers(server) == 1; }, 60s));
  publish_on(server, 2, 3);
  auto text = late.read_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(ojson::parse(*text)["payload"]["n"], 2);
}

TEST(LiveEventSocket, HandshakeChecks) {
  AccessPolicy policy(std::string("k"), AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1");
  TestServer server(make_test_app(std::move(policy)), std::make_shared<EventBroadcaster>());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    int status;
  } cases[] = {
      {"no key", {}, "/ws", 401},
      {"wrong key", {{"X-Mnera-Key", "x"}}, "/ws", 401},
      {"key", {{"X-Mnera-Key", "k"}}, "/ws", 101},
      {"key and desktop origin", {{"X-Mnera-Key", "k"}, {"Origin", "http://mnera-ui.localhost"}}, "/ws", 101},
      {"cross-origin page", {{"X-Mnera-Key", "k"}, {"Origin", "https://evil.example"}}, "/ws", 403},
      {"rebound host name", {{"X-Mnera-Key", "k"}, {"Host", "evil.example"}}, "/ws", 403},
      {"query does not make another path", {{"X-Mnera-Key", "k"}}, "/ws?x=1", 101},
      {"other path", {{"X-Mnera-Key", "k"}}, "/health", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    std::string body;
    EXPECT_EQ(ws_handshake_status(server.port(), headers, c.target, &body), c.status);
    if (c.status == 401) {
      EXPECT_EQ(body, R"({"error":"Unauthorized"})");
    }
  }
  // A plain GET of /ws is no route.
  Headers key;
  key.add("X-Mnera-Key", "k");
  EXPECT_EQ(http_call(server.port(), "GET", "/ws", key).status, 404);
}

TEST(LiveEventSocket, HandshakeBodiesAreBoundedBeforeTheyAreRead) {
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>());
  const std::string head =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string framing;  // the body's headers
    std::string body;     // what is sent of it
    int status;
  } cases[] = {
      // The parser would reserve room for the declared length before reading a byte of it.
      {"declared far beyond memory", "Content-Length: 100000000000\r\n", "x", 413},
      {"declared one byte over the cap", "Content-Length: 65537\r\n", "x", 413},
      {"chunked beyond the cap", "Transfer-Encoding: chunked\r\n", "10001\r\n" + std::string(1000, 'x'), 413},
      {"a small body is read and dropped", "Content-Length: 5\r\n", "hello", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(server.port());
    connection.send_raw(head + c.framing + "\r\n" + c.body);
    std::string answer = connection.read_head();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
  }
  EXPECT_EQ(http_call(server.port(), "GET", "/health").status, 200);
}

TEST(LiveEventSocket, SessionsThatAnswerPingsKeepTheirPlacesSilentOnesLeave) {
  ServerOptions options = TestServer::default_options();
  options.max_live_sessions = 2;
  options.max_connections = 2;
  options.live_session_idle_timeout = 1000ms;
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>(), options);
  const std::string handshake =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // A listener whose client answers pings (it reads), and one that never reads a frame.
  WsClient listening(server.port());
  auto open_silent = [&] {
    auto silent = std::make_unique<RawSocket>(server.port());
    EXPECT_TRUE(silent->send_all(handshake));
    EXPECT_TRUE(silent->read_until("\r\n\r\n", 10s));
    EXPECT_EQ(status_of(silent->received()), 101) << silent->received();
    return silent;
  };
  auto silent = open_silent();
  ASSERT_TRUE(wait_until([&] { return subscribers(server) == 2; }, 10s));
  // The listener reads, and so answers pings, until an event comes.
  auto heard = std::async(std::launch::async, [&] { return listening.read_text(30s); });
  // At the bound a newcomer is refused and told when to come back; nobody is closed for it.
  for (int i = 0; i < 3; ++i) {
    HttpConnection newcomer(server.port());
    newcomer.send_raw(handshake);
    HttpReply refused = newcomer.read_reply();
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_TRUE(refused.headers.get("retry-after")) << refused.body;
  }
  // The silent session does not answer the pings sent after half the idle time: it is closed,
  // and the place it gives back is taken by the next newcomer, which is silent too and closed in
  // its turn, more than one idle time later.
  ASSERT_TRUE(silent->closed_by_peer(30s));
  ASSERT_TRUE(wait_until([&] { return subscribers(server) == 1; }, 10s));
  auto next = open_silent();
  ASSERT_TRUE(next->closed_by_peer(30s));
  // The listener has answered its pings all along and stays.
  publish_on(server, 0, 1);
  auto text = heard.get();
  ASSERT_TRUE(text) << "the listener was closed";
  EXPECT_EQ(ojson::parse(*text)["payload"]["n"], 0);
  // Sessions take no place of HTTP connections: requests are served beside them.
  HttpConnection kept(server.port());
  EXPECT_EQ(kept.call("GET", "/health").status, 200);
  EXPECT_EQ(http_call(server.port(), "GET", "/health").status, 200);
  EXPECT_EQ(kept.call("GET", "/health").status, 200);
}

TEST(LiveEventSocket, StopClosesSessionsWithGoingAway) {
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>());
  WsClient client(server.port());
  ASSERT_TRUE(wait_until([&] { return subscribers(server) == 1; }, 60s));
  // The client keeps reading while the server stops, so it answers the close frame the way a
  // live client would and the stop ends the session politely.
  std::future<void> stopping = std::async(std::launch::async, [&] { server.stop(); });
  EXPECT_FALSE(client.read_text());
  EXPECT_FALSE(client.timed_out());
  EXPECT_EQ(client.close_code(), 1001);
  stopping.get();
  EXPECT_EQ(subscribers(server), 0u);
}

}  // namespace
}  // namespace mnera::test
