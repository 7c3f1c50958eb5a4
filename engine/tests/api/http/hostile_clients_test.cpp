// Clients that try to exhaust the real engine over real sockets: large bodies sent without the
// right key, origin or host, and bodies trickled a byte at a time on every connection the engine
// allows. The engine must refuse the first before reading them and keep answering others during
// the second.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/http/http_server.h"
#include "common/text.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/raw_socket.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

// GET /health on a new connection: its status, or 0 when the connection was refused or reset.
int health_status(std::uint16_t port) {
  try {
    return http_call(port, "GET", "/health").status;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(HostileClients, BodiesOfRefusedRequestsAreNeverRead) {
  EngineProcess engine({.env = {{"MNERA_API_KEY", "k"}}});
  const std::string host = "127.0.0.1:" + std::to_string(engine.port());
  ASSERT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
  const std::size_t peak_before = peak_resident_bytes(engine.pid());

  struct Case {
    std::string method;
    std::string target;
    std::string host;     // the Host header; empty: this engine's address
    std::string headers;  // besides Host and Content-Length
    std::size_t body_bytes;
    int status;
    std::uint64_t declared = 0;  // the Content-Length when it is not body_bytes
  };
  constexpr std::size_t MiB = 1024 * 1024;
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Case cases[] = {
      {"POST", "/api/v1/import", "", "Content-Type: multipart/form-data; boundary=b\r\n", 200 * MiB, 401},
      {"POST", "/api/v1/import/foreign", "", "X-Mnera-Key: wrong\r\nContent-Type: multipart/form-data; boundary=b\r\n",
       200 * MiB, 401},
      {"POST", "/api/v1/remember", "",
       "X-Mnera-Key: k\r\nOrigin: https://elsewhere.example\r\nContent-Type: application/json\r\n", 30 * MiB, 403},
      {"POST", "/api/v1/import", "rebound.example",
       "X-Mnera-Key: k\r\nContent-Type: multipart/form-data; boundary=b\r\n", 200 * MiB, 403},
      // A WebSocket handshake is judged on its head too, and so is the length of its body.
      {"GET", "/ws", "", upgrade, 200 * MiB, 401},
      {"GET", "/ws", "", "X-Mnera-Key: k\r\n" + upgrade, 1024 * MiB, 413},
      {"GET", "/ws", "", "X-Mnera-Key: k\r\n" + upgrade, 1, 413, 100000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.host + " " + c.headers);
    RawSocket client(engine.port());
    ASSERT_TRUE(client.send_all(
        c.method + " " + c.target + " HTTP/1.1\r\nHost: " + (c.host.empty() ? host : c.host) + "\r\n" + c.headers +
        "Content-Length: " + std::to_string(c.declared ? c.declared : c.body_bytes) + "\r\n\r\n"));
    // The whole body is sent as a client that does not wait for an answer would send it; the
    // engine may stop reading, which ends the sending.
    std::thread sender([&client, size = c.body_bytes] {
      const std::string chunk(MiB, 'x');
      for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
        if (!client.send_all(std::string_view(chunk).substr(0, size - sent))) break;
      }
    });
    bool answered = client.read_until("\r\n\r\n", std::chrono::seconds(30));
    ::shutdown(client.fd(), SHUT_RD);  // ends the sender if the engine keeps reading
    sender.join();
    ASSERT_TRUE(answered) << client.received().substr(0, 200);
    EXPECT_EQ(status_of(client.received()), c.status) << client.received().substr(0, 200);
  }
  // Refusing took no more memory than a few buffers; reading any of those bodies takes far more.
  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(24 * MiB))
      << "peak before " << peak_before << ", after " << peak_after;
  // The engine is still there: a request with the key is served, and a refusal without body
  // keeps its connection.
  Headers keyed;
  keyed.set("X-Mnera-Key", "k");
  EXPECT_EQ(http_call(engine.port(), "GET", "/api/v1/status", keyed).status, 200);
  HttpConnection kept(engine.port());
  EXPECT_EQ(kept.call("GET", "/api/v1/status").status, 401);
  EXPECT_EQ(kept.call("GET", "/api/v1/status", keyed).status, 200);
}

TEST(HostileClients, TrickledBodiesDoNotLockOthersOut) {
  EngineProcess engine;
  const std::string head = "POST /api/v1/remember HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine.port()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n"
                           "Expect: 100-continue\r\n\r\n";
  // As many clients as the engine takes connections, each with its head read (the engine's
  // "100 Continue" says so) and one byte of its body sent; then nothing more.
  constexpr int CLIENTS = 1000;
  std::vector<std::unique_ptr<RawSocket>> tricklers;
  for (int i = 0; i < CLIENTS; ++i) {
    auto client = std::make_unique<RawSocket>(engine.port());
    ASSERT_TRUE(client->send_all(head));
    ASSERT_TRUE(client->read_until("100 Continue\r\n\r\n", std::chrono::seconds(60))) << "client " << i;
    ASSERT_TRUE(client->send_all("{"));
    tricklers.push_back(std::move(client));
  }
  // Another client is served at once: room is made by closing a trickler.
  HttpReply health;
  try {
    health = http_call(engine.port(), "GET", "/health");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "/health not answered while bodies trickle: " << e.what();
  }
  EXPECT_EQ(health.status, 200);
  // And no trickler holds its connection for long: a body gets the header time (10 seconds) to
  // begin, and then each 10 seconds must bring its floor of bytes.
  for (auto& client : tricklers) {
    ASSERT_TRUE(client->closed_by_peer(std::chrono::seconds(30)));
  }
  EXPECT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
}

TEST(HostileClients, HandshakesBeyondTheBoundCloseNoEstablishedSession) {
  EngineProcess engine;
  const ServerOptions defaults;
  // As many listeners as the engine takes HTTP connections, as the desktop UI and agents listen;
  // the later ones come after every place is taken, as a client that opens handshakes in a loop.
  const std::size_t sessions = defaults.max_connections;
  const std::size_t kept = defaults.max_live_sessions;
  ASSERT_GT(sessions, kept);
  ASSERT_EQ(health_status(engine.port()), 200);
  const std::size_t peak_before = peak_resident_bytes(engine.pid());
  std::vector<std::unique_ptr<RawSocket>> listeners;
  for (std::size_t i = 0; i < sessions; ++i) {
    auto client = std::make_unique<RawSocket>(engine.port());
    ASSERT_TRUE(client->send_all(handshake_head(engine.port())));
    ASSERT_TRUE(client->read_until("\r\n\r\n", std::chrono::seconds(10))) << "session " << i;
    // The first sessions are accepted; at the bound a newcomer is refused and told to come back.
    if (i < kept) {
      ASSERT_EQ(status_of(client->received()), 101) << "session " << i;
      listeners.push_back(std::move(client));
    } else {
      ASSERT_EQ(status_of(client->received()), 503) << "session " << i << ": " << client->received();
      EXPECT_NE(ascii_lower(client->received()).find("\r\nretry-after: "), std::string::npos) << client->received();
    }
  }
  // A new request is answered at once, however long the listeners stay.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(health_status(engine.port()), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // Every established session stays and hears every event: none was closed to make room.
  HttpReply heartbeat = post_json(engine.port(), "/api/v1/agents/heartbeat",
                                  {{"id", "listener-check"}, {"agent_type", "cli"}, {"display_name", "Check"}});
  ASSERT_EQ(heartbeat.status, 204) << heartbeat.body;
  for (std::size_t i = 0; i < kept; ++i) {
    ASSERT_TRUE(listeners[i]->read_until("agent_connected", std::chrono::seconds(10))) << "session " << i;
  }
  // A thousand handshakes take about 15 MB at their peak.
  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(128 * 1024 * 1024))
      << "peak before " << peak_before << ", after " << peak_after;
}

TEST(HostileClients, HandshakesThatNeverFinishDoNotLockOthersOut) {
  EngineProcess engine;
  const std::size_t holders = ServerOptions{}.max_connections;
  struct Case {
    std::string name;
    std::string sent;  // all that each holder sends
  } cases[] = {
      {"a head cut short", handshake_head(engine.port()).substr(0, 60)},
      {"a small body that never comes", handshake_head(engine.port(), "Content-Length: 1000\r\n") + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawSocket>> held;
    for (std::size_t i = 0; i < holders; ++i) {
      auto client = std::make_unique<RawSocket>(engine.port());
      ASSERT_TRUE(client->send_all(c.sent));
      held.push_back(std::move(client));
    }
    // Once the engine has read what they sent, every one of them holds a connection.
    ASSERT_TRUE(wait_until([&] { return all_read_by_server(engine.port()); }, std::chrono::seconds(10)));
    EXPECT_EQ(health_status(engine.port()), 200);
    // None holds its place beyond the header time (10 seconds).
    for (auto& client : held) ASSERT_TRUE(client->closed_by_peer(std::chrono::seconds(30)));
  }
}

TEST(HostileClients, SlowBodiesAreReadTricklesAreToldWhy) {
  EngineProcess engine;
  const std::string port = std::to_string(engine.port());
  // A body on a slow remote link, 12 KB a second (longer than the 10 seconds a body gets to
  // begin), and one that trickles a byte every few seconds; both are sent at once.
  auto head = [&](std::size_t length) {
    return "POST /api/v1/remember HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string slow_body = R"({"content":"x","type":"not-a-type","pad":")" + std::string(180000, 'p') + "\"}";
  RawSocket slow(engine.port());
  RawSocket trickler(engine.port());
  ASSERT_TRUE(slow.send_all(head(slow_body.size())));
  ASSERT_TRUE(trickler.send_all(head(100000)));
  const auto started = std::chrono::steady_clock::now();
  std::jthread trickle([&](std::stop_token stop) {
    // Paced on purpose: the rate is what is tested. Ends when the test does.
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested() && trickler.send_all("{")) {
      stopped.wait_for(lock, stop, std::chrono::seconds(3), [] { return false; });
    }
  });
  constexpr std::size_t CHUNK = 1200;  // every 100 ms
  for (std::size_t sent = 0; sent < slow_body.size(); sent += CHUNK) {
    ASSERT_TRUE(slow.send_all(std::string_view(slow_body).substr(sent, CHUNK))) << "cut after " << sent << " bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The slow body was read whole and judged (its type is wrong).
  ASSERT_TRUE(slow.read_until("\r\n\r\n", std::chrono::seconds(30))) << slow.received();
  EXPECT_EQ(status_of(slow.received()), 422) << slow.received().substr(0, 300);
  // The trickler was answered 408 with the reason, within a bound far from what it would hold.
  ASSERT_TRUE(trickler.read_until("bytes a second", std::chrono::seconds(60))) << trickler.received();
  EXPECT_EQ(status_of(trickler.received()), 408) << trickler.received();
  EXPECT_NE(trickler.received().find("Request body too slow"), std::string::npos) << trickler.received();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(health_status(engine.port()), 200);
}

TEST(HostileClients, BodiesThatCannotBeFramedEndTheirConnection) {
  EngineProcess engine;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(engine.port()) + "\r\n";
  // What follows each body: a request that must never be answered.
  const std::string smuggled = "GET /health HTTP/1.1\r\n" + host + "\r\n";
  const std::string invalid_memory = R"({"content":"x","type":"not-a-type"})";
  const std::string chunked_memory = "23\r\n" + invalid_memory + "\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string version;
    std::string framing;  // the body's headers
    std::string body;
    int status;
  } cases[] = {
      {"a coding after chunked", "1.1", "Transfer-Encoding: chunked, identity\r\n", chunked_memory, 400},
      {"chunked applied twice", "1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_memory,
       400},
      {"an unknown coding beside a length", "1.1",
       "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(invalid_memory.size()) + "\r\n", invalid_memory,
       400},
      {"an unknown coding alone", "1.1", "Transfer-Encoding: x-hidden\r\n", chunked_memory, 400},
      {"chunked in HTTP/1.0", "1.0", "Transfer-Encoding: chunked\r\n", chunked_memory, 400},
      // The one coding the engine decodes: the body is read and judged.
      {"chunked alone", "1.1", "Transfer-Encoding: Chunked\r\n", chunked_memory, 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket client(engine.port());
    ASSERT_TRUE(client.send_all("POST /api/v1/remember HTTP/" + c.version + "\r\n" + host +
                                "Content-Type: application/json\r\nConnection: keep-alive\r\n" + c.framing + "\r\n" +
                                c.body + smuggled));
    ASSERT_TRUE(client.read_until("\r\n\r\n", std::chrono::seconds(30))) << client.received();
    EXPECT_EQ(status_of(client.received()), c.status) << client.received();
    if (c.status != 400) continue;
    // The connection ends after the refusal: nothing after it is taken for a request.
    EXPECT_TRUE(client.closed_by_peer(std::chrono::seconds(30)));
    EXPECT_EQ(client.received().find("HTTP/1.1", 1), std::string::npos) << client.received();
  }
  EXPECT_EQ(health_status(engine.port()), 200);
}

TEST(HostileClients, BulkHoldersNeverTurnAwayOthers) {
  constexpr std::size_t MiB = 1024 * 1024;
  // 80 MiB for requests in flight: 60 MiB for bulk holders, 20 MiB kept for small bodies.
  EngineProcess engine({.env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(80 * MiB)}}});
  const std::uint16_t port = engine.port();
  const std::string recall = R"({"query":"anything"})";
  // Two uploads declaring 32 MiB each that bring 24 MiB and then hold, and one declaring 16 MiB
  // whose head is read and that brings nothing: together they declare the whole budget.
  RawSocket early(port);
  RawSocket later(port);
  RawSocket silent(port);
  const std::string chunk(24 * MiB, ' ');
  ASSERT_TRUE(early.send_all(post_head(port, "/api/v1/recall", 32 * MiB) + chunk));
  ASSERT_TRUE(later.send_all(post_head(port, "/api/v1/recall", 32 * MiB) + chunk));
  // From the silent head on, the holders bring nothing more: once the engine's body pace window
  // (10 s) has passed, the pace floor may cut them for their own slowness, whatever the budget does.
  const auto holding_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(silent.send_all(post_head(port, "/api/v1/recall", 16 * MiB, "Expect: 100-continue\r\n")));
  ASSERT_TRUE(silent.read_until("100 Continue\r\n\r\n", std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] { return all_read_by_server(port); }, std::chrono::seconds(30)));
  // What is declared holds nothing, and small bodies have room of their own: another client's
  // small request is served.
  HttpReply small = post_json(port, "/api/v1/recall", nlohmann::json::parse(recall));
  EXPECT_EQ(small.status, 200) << small.body;
  // A fast upload whose body and parse tree do not fit beside the holders is read and parsed: the
  // holder holding most (of equals, the oldest) is cut off to make room and told why.
  RawSocket fast(port);
  const std::string fast_body = R"({"query":"anything","pad":")" + std::string(3 * MiB, 'p') + "\"}";
  ASSERT_TRUE(fast.send_all(post_head(port, "/api/v1/recall", fast_body.size()) + fast_body));
  ASSERT_TRUE(fast.read_until("\r\n\r\n", std::chrono::seconds(60))) << fast.received();
  EXPECT_EQ(status_of(fast.received()), 200) << fast.received().substr(0, 300);
  ASSERT_TRUE(early.read_until("bytes a second", std::chrono::seconds(30))) << early.received();
  EXPECT_EQ(status_of(early.received()), 408) << early.received();
  // On a machine slow enough that the pace window passed meanwhile, the holders may have been cut
  // by the pace floor instead; the budget's own cut is checked whenever it cannot have been.
  const bool pace_may_have_cut = std::chrono::steady_clock::now() - holding_since >= std::chrono::seconds(9);
  if (!pace_may_have_cut) {
    EXPECT_NE(early.received().find("cut for a busy engine"), std::string::npos) << early.received();
  }
  // One cut made room enough: the others are not cut to make room (an answer to them would be
  // there already).
  const bool later_answered = later.read_until("HTTP/1.1", std::chrono::milliseconds(100));
  const bool silent_answered = silent.read_until("HTTP/1.1 4", std::chrono::milliseconds(100));
  EXPECT_EQ(later.received().find("busy engine"), std::string::npos) << later.received();
  EXPECT_EQ(silent.received().find("busy engine"), std::string::npos) << silent.received();
  if (!pace_may_have_cut) {
    EXPECT_FALSE(later_answered) << later.received();
    EXPECT_FALSE(silent_answered) << silent.received();
  }
  EXPECT_EQ(health_status(port), 200);
}

TEST(HostileClients, AnswersNobodyReadsHoldABoundedShare) {
  constexpr std::size_t MiB = 1024 * 1024;
  ModelStandin standin;
  EngineProcess engine({.tollvex_endpoint_file = standin.endpoint_file(),
                        .env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(80 * MiB)}}});
  const std::uint16_t port = engine.port();
  // Memories that make one page of the list about 4 MB long.
  for (int i = 0; i < 8; ++i) {
    std::string content = "memory " + std::to_string(i) + " " + std::string(512 * 1024, static_cast<char>('a' + i));
    HttpReply stored = post_json(port, "/api/v1/remember", {{"content", content}, {"type", "fact"}});
    ASSERT_EQ(stored.status, 200) << stored.body;
  }
  const std::string list =
      "GET /api/v1/memories?page_size=8 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  HttpReply whole = http_call(port, "GET", "/api/v1/memories?page_size=8");
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), 4 * MiB);
  const std::size_t peak_before = peak_resident_bytes(engine.pid());
  // Sixty clients ask for the page, read the head of the answer and nothing more.
  constexpr int CLIENTS = 60;
  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (int i = 0; i < CLIENTS; ++i) {
    auto client = std::make_unique<RawSocket>(port, 4096);
    ASSERT_TRUE(client->send_all(list));
    ASSERT_TRUE(client->read_until("\r\n\r\n", std::chrono::seconds(30))) << "client " << i;
    EXPECT_EQ(status_of(client->received()), 200) << "client " << i;
    stalled.push_back(std::move(client));
  }
  // What their answers hold stays within the budget (60 MiB for bulk holders, beside one answer
  // being built at a time), not sixty answers of 4 MB.
  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(160 * MiB))
      << "peak before " << peak_before << ", after " << peak_after;
  // A client that reads gets the whole page: an unread answer gives way to it.
  HttpReply read = http_call(port, "GET", "/api/v1/memories?page_size=8");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body.size(), whole.body.size());
}

}  // namespace
}  // namespace mnera::test
