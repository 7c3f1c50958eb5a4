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

#include "integrations/orvane_discovery.h"
#include "orvane_standin.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::orvane_discovery_test {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

constexpr const char* NOT_RESPONDING = "Agent Sorvik engine is not responding on localhost:8767";
constexpr const char* NOT_HEALTHY = "Agent Sorvik engine health check did not report healthy";
constexpr const char* MISMATCH = "Agent Sorvik protocol mismatch (expected 1)";

ordered_json expected(bool available, bool compatible, ordered_json version, ordered_json protocol,
                      ordered_json reason) {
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

TEST(OrvaneDiscovery, NothingListeningIsNotResponding) {
  const auto answer =
      discover_orvane_engine_at("http://127.0.0.1:" + std::to_string(test_orvane::bind_loopback_port(0)), seconds(2));
  EXPECT_EQ(answer.dump(), expected(false, false, nullptr, nullptr, NOT_RESPONDING).dump());
}

TEST(OrvaneDiscovery, TheProbeIsAPlainGetOfHealth) {
  CannedServer server(http("200 OK", R"({"healthy":true,"protocol":1,"version":"2.4.0"})"));
  const auto answer = discover_orvane_engine_at(server.url(), seconds(2));
  EXPECT_EQ(answer.dump(), expected(true, true, "2.4.0", 1, nullptr).dump());
  EXPECT_EQ(
      answer.dump(),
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
TEST(StandinDiscovery, CompatibleUnhealthyAndWrongProtocol) {
  const struct {
    std::vector<std::string> args;
    ordered_json want;
  } cases[] = {
      {{"--version", "1.2.3"}, expected(true, true, "1.2.3", 1, nullptr)},
      {{"--protocol", "2", "--version", "2.0.0"}, expected(true, false, "2.0.0", 2, MISMATCH)},
      {{"--unhealthy", "--version", "1.0.0"}, expected(false, false, "1.0.0", 1, NOT_HEALTHY)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto [standin, url] = test_orvane::start_standin(args);
    EXPECT_EQ(discover_orvane_engine_at(url, seconds(2)).dump(), c.want.dump()) << c.args[0];
  }
}

}  // namespace
}  // namespace mnera::shell::orvane_discovery_test
