// Clients that try to exhaust the real engine over real sockets: large bodies sent without the
// right key, origin or host, and bodies trickled a byte at a time on every connection the engine
// allows. The engine must refuse the first before reading them and keep answering others during
// the second.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/http/http_server.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

// A plain blocking TCP connection to the engine, for clients that misbehave on purpose.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;

  // Sends all of `bytes`; false once the peer has closed or reset the connection.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `text` has arrived (true) or the connection ends or `timeout` passes (false).
  bool read_until(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // True when the peer ends the connection (EOF or reset) within `timeout`; what it sends before
  // is kept.
  bool closed_by_peer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      if (!read_some(deadline) && !ended_) return false;
    }
    return true;
  }
  const std::string& received() const { return received_; }
  int fd() const { return fd_; }

 private:
  // One read; false on timeout or when the connection has ended.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string received_;
  bool ended_ = false;
};

// The status code of the first answer in `raw`, 0 when there is none.
int status_of(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::stoi(raw.substr(9, 3));
}

// The head of a WebSocket handshake to the engine on `port`, with `extra` header lines, ended.
std::string handshake_head(std::uint16_t port, const std::string& extra = "") {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

// True when no connection to local `port` has bytes the server has not read yet (the kernel's
// receive queues, /proc/net/tcp); the listening socket itself is left out.
bool all_read_by_server(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted || state == "0A") continue;
    if (queues.substr(queues.find(':') + 1) != "00000000") return false;
  }
  return true;
}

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
      {"POST", "/api/v1/import", "rebound.example", "X-Mnera-Key: k\r\nContent-Type: multipart/form-data; boundary=b\r\n",
       200 * MiB, 403},
      // A WebSocket handshake is judged on its head too, and so is the length of its body.
      {"GET", "/ws", "", upgrade, 200 * MiB, 401},
      {"GET", "/ws", "", "X-Mnera-Key: k\r\n" + upgrade, 1024 * MiB, 413},
      {"GET", "/ws", "", "X-Mnera-Key: k\r\n" + upgrade, 1, 413, 100000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.host + " " + c.headers);
    RawSocket client(engine.port());
    ASSERT_TRUE(client.send_all(c.method + " " + c.target + " HTTP/1.1\r\nHost: " + (c.host.empty() ? host : c.host) +
                                "\r\n" + c.headers +
                                "Content-Length: " + std::to_string(c.declared ? c.declared : c.body_bytes) +
                                "\r\n\r\n"));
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
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(24 * MiB)) << "peak before " << peak_before << ", after " << peak_after;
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

TEST(HostileClients, SilentLiveSessionsDoNotLockOthersOut) {
  EngineProcess engine;
  const ServerOptions defaults;
  // As many listeners as the engine takes HTTP connections, each silent after its handshake, as
  // the desktop UI and agents listen.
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
    ASSERT_EQ(status_of(client->received()), 101) << "session " << i;
    listeners.push_back(std::move(client));
  }
  // A new request is answered at once, however long the listeners stay.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(health_status(engine.port()), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // The newest sessions stay and hear every event.
  HttpReply heartbeat = post_json(engine.port(), "/api/v1/agents/heartbeat",
                                  {{"id", "listener-check"}, {"agent_type", "cli"}, {"display_name", "Check"}});
  ASSERT_EQ(heartbeat.status, 204) << heartbeat.body;
  for (std::size_t i = sessions - kept; i < sessions; ++i) {
    ASSERT_TRUE(listeners[i]->read_until("agent_connected", std::chrono::seconds(10))) << "session " << i;
  }
  // The older ones were told to try again later (close code 1013) and are gone.
  const std::string try_again_later = "\x03\xF5too many live sessions";
  for (std::size_t i = 0; i < sessions - kept; ++i) {
    ASSERT_TRUE(listeners[i]->closed_by_peer(std::chrono::seconds(30))) << "session " << i;
    EXPECT_NE(listeners[i]->received().find(try_again_later), std::string::npos) << "session " << i;
  }
  // A thousand handshakes take about 15 MB at their peak.
  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(128 * 1024 * 1024)) << "peak before " << peak_before << ", after " << peak_after;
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

}  // namespace
}  // namespace mnera::test
