// Discovery of the assistant engine: against the assistant stand-in and against small local servers
// that answer each odd case (nothing listening, a foreign program, a wrong protocol, no answer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "orvane_discovery.h"
#include "support/process.h"

namespace mnera::shell {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

constexpr const char* NOT_RESPONDING = "Agent Sorvik engine is not responding on localhost:8767";
constexpr const char* NOT_HEALTHY = "Agent Sorvik engine health check did not report healthy";
constexpr const char* MISMATCH = "Agent Sorvik protocol mismatch (expected 1)";

ordered_json expected(bool available, bool compatible, ordered_json version, ordered_json protocol, ordered_json reason) {
  return {{"available", available}, {"compatible", compatible}, {"version", version},
          {"protocol", protocol},   {"reason", reason},         {"foreign_engine", false}};
}

// A loopback listener on an ephemeral port that answers every connection with `response` (raw
// bytes), or holds it unanswered while `response` is empty.
class CannedServer {
 public:
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string last_request() const { return request_; }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      request_ = request;
      if (response_.empty()) {
        // Hold the connection until the client gives up.
        while (!stop_ && ::recv(client, buf, sizeof buf, 0) > 0) {
        }
      } else {
        ::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

std::string http(const std::string& status, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A port on which nothing listens: bound once by us, then released.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(OrvaneDiscovery, NothingListeningIsNotResponding) {
  const auto answer = discover_orvane_engine_at("http://127.0.0.1:" + std::to_string(free_port()), seconds(2));
  EXPECT_EQ(answer.dump(), expected(false, false, nullptr, nullptr, NOT_RESPONDING).dump());
}

TEST(OrvaneDiscovery, TheProbeIsAPlainGetOfHealth) {
  CannedServer server(http("200 OK", R"({"healthy":true,"protocol":1,"version":"2.4.0"})"));
  const auto answer = discover_orvane_engine_at(server.url(), seconds(2));
  EXPECT_EQ(answer.dump(), expected(true, true, "2.4.0", 1, nullptr).dump());
  EXPECT_EQ(answer.dump(),
            R"({"available":true,"compatible":true,"version":"2.4.0","protocol":1,"reason":null,"foreign_engine":false})");
  EXPECT_EQ(server.last_request().rfind("GET /health HTTP/1.1\r\n", 0), 0u) << server.last_request();
  EXPECT_EQ(server.last_request().find("Authorization"), std::string::npos);
}

TEST(OrvaneDiscovery, EveryKindOfAnswerIsJudged) {
  const struct {
    const char* name;
    std::string response;
    ordered_json want;
  } cases[] = {
      {"server error", http("500 Internal Server Error", R"({"healthy":true,"protocol":1})"),
       expected(false, false, nullptr, nullptr, NOT_RESPONDING)},
      {"not found from a foreign program", http("404 Not Found", "<html>nope</html>", "text/html"),
       expected(false, false, nullptr, nullptr, NOT_RESPONDING)},
      {"foreign program answering HTML", http("200 OK", "<html>hello</html>", "text/html"),
       expected(false, false, nullptr, nullptr, NOT_RESPONDING)},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", expected(false, false, nullptr, nullptr, NOT_RESPONDING)},
      {"JSON that is not an object", http("200 OK", "[1,2]"), expected(false, false, nullptr, nullptr, NOT_HEALTHY)},
      {"healthy as a string", http("200 OK", R"({"healthy":"true","protocol":1,"version":"1"})"),
       expected(false, false, "1", 1, NOT_HEALTHY)},
      {"unhealthy keeps version and protocol", http("200 OK", R"({"healthy":false,"protocol":1,"version":"3"})"),
       expected(false, false, "3", 1, NOT_HEALTHY)},
      {"protocol 2", http("200 OK", R"({"healthy":true,"protocol":2,"version":"9.0"})"),
       expected(true, false, "9.0", 2, MISMATCH)},
      {"protocol missing", http("200 OK", R"({"healthy":true})"), expected(true, false, nullptr, nullptr, MISMATCH)},
      {"protocol negative", http("200 OK", R"({"healthy":true,"protocol":-1})"),
       expected(true, false, nullptr, nullptr, MISMATCH)},
      {"protocol a fraction", http("200 OK", R"({"healthy":true,"protocol":1.5})"),
       expected(true, false, nullptr, nullptr, MISMATCH)},
      {"protocol written as 1.0", http("200 OK", R"({"healthy":true,"protocol":1.0})"),
       expected(true, false, nullptr, nullptr, MISMATCH)},
      {"protocol as text", http("200 OK", R"({"healthy":true,"protocol":"1"})"),
       expected(true, false, nullptr, nullptr, MISMATCH)},
      {"largest protocol", http("200 OK", R"({"healthy":true,"protocol":18446744073709551615})"),
       expected(true, false, nullptr, 18446744073709551615ull, MISMATCH)},
      {"protocol beyond 64 bits", http("200 OK", R"({"healthy":true,"protocol":18446744073709551616})"),
       expected(true, false, nullptr, nullptr, MISMATCH)},
      {"version not a string", http("200 OK", R"({"healthy":true,"protocol":1,"version":7})"),
       expected(true, true, nullptr, 1, nullptr)},
      {"extra members ignored", http("200 OK", R"({"status":"ok","healthy":true,"protocol":1,"x":[1]})"),
       expected(true, true, nullptr, 1, nullptr)},
  };
  for (const auto& c : cases) {
    CannedServer server(c.response);
    EXPECT_EQ(discover_orvane_engine_at(server.url(), seconds(2)).dump(), c.want.dump()) << c.name;
  }
}

TEST(OrvaneDiscovery, ASilentServerIsCutOffAtTheLimit) {
  CannedServer server("");
  const auto start = steady_clock::now();
  const auto answer = discover_orvane_engine_at(server.url(), milliseconds(300));
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(answer.dump(), expected(false, false, nullptr, nullptr, NOT_RESPONDING).dump());
  EXPECT_LT(took, seconds(5));
}

TEST(OrvaneDiscovery, RedirectsAreFollowed) {
  CannedServer target(http("200 OK", R"({"healthy":true,"protocol":1,"version":"r"})"));
  CannedServer redirect("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target.url() +
                        "/health\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(discover_orvane_engine_at(redirect.url(), seconds(2)).dump(), expected(true, true, "r", 1, nullptr).dump());
}

// The assistant stand-in itself, started on an ephemeral port.
class StandinDiscovery : public ::testing::Test {
 protected:
  test::Process start(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"node", MNERA_SOURCE_DIR "/sidecars/orvane-standin/index.mjs", "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto process = test::Process::spawn({.argv = argv});
    EXPECT_TRUE(test::wait_until([&] { return process.stdout_text().find("Listening on ") != std::string::npos; },
                                 seconds(20)))
        << process.stdout_text();
    const std::string out = process.stdout_text();
    const auto at = out.find("Listening on ");
    url_ = out.substr(at + 13, out.find('\n', at) - at - 13);
    return process;
  }
  std::string url_;
};

TEST_F(StandinDiscovery, CompatibleUnhealthyAndWrongProtocol) {
  {
    auto standin = start({"--version", "1.2.3"});
    EXPECT_EQ(discover_orvane_engine_at(url_, seconds(2)).dump(), expected(true, true, "1.2.3", 1, nullptr).dump());
  }
  {
    auto standin = start({"--protocol", "2", "--version", "2.0.0"});
    EXPECT_EQ(discover_orvane_engine_at(url_, seconds(2)).dump(), expected(true, false, "2.0.0", 2, MISMATCH).dump());
  }
  {
    auto standin = start({"--unhealthy", "--version", "1.0.0"});
    EXPECT_EQ(discover_orvane_engine_at(url_, seconds(2)).dump(), expected(false, false, "1.0.0", 1, NOT_HEALTHY).dump());
  }
}

}  // namespace
}  // namespace mnera::shell
