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

#include <atomic>
#include <fstream>
#include <thread>

#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/process.h"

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

// The peak resident memory of a process, in bytes (VmHWM).
std::size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmHWM");
}

// The status code of the first answer in `raw`, 0 when there is none.
int status_of(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::stoi(raw.substr(9, 3));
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
  };
  constexpr std::size_t MiB = 1024 * 1024;
  const Case cases[] = {
      {"POST", "/api/v1/import", "", "Content-Type: multipart/form-data; boundary=b\r\n", 200 * MiB, 401},
      {"POST", "/api/v1/import/foreign", "", "X-Mnera-Key: wrong\r\nContent-Type: multipart/form-data; boundary=b\r\n",
       200 * MiB, 401},
      {"POST", "/api/v1/remember", "",
       "X-Mnera-Key: k\r\nOrigin: https://elsewhere.example\r\nContent-Type: application/json\r\n", 30 * MiB, 403},
      {"POST", "/api/v1/import", "rebound.example", "X-Mnera-Key: k\r\nContent-Type: multipart/form-data; boundary=b\r\n",
       200 * MiB, 403},
      // A WebSocket handshake is judged on its head too.
      {"GET", "/ws", "",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       200 * MiB, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.host + " " + c.headers);
    RawSocket client(engine.port());
    ASSERT_TRUE(client.send_all(c.method + " " + c.target + " HTTP/1.1\r\nHost: " + (c.host.empty() ? host : c.host) +
                                "\r\n" + c.headers +
                                "Content-Length: " + std::to_string(c.body_bytes) + "\r\n\r\n"));
    // The whole body is sent as a client that does not wait for an answer would send it; the
    // engine may stop reading, which ends the sending.
    std::thread sender([&client, size = c.body_bytes] {
      const std::string chunk(MiB, 'x');
      for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
        if (!client.send_all(chunk)) break;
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
  EXPECT_LT(peak_after - peak_before, 24 * MiB) << "peak before " << peak_before << ", after " << peak_after;
  // A request with the key is still served, and a refusal without body keeps its connection.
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
  // And no trickler holds its connection for long: the body gets about the header time (10
  // seconds) once it has stopped coming.
  for (auto& client : tricklers) {
    ASSERT_TRUE(client->closed_by_peer(std::chrono::seconds(30)));
  }
  EXPECT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace mnera::test
