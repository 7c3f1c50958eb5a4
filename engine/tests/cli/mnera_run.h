// Running the `mnera` program in tests, and a stand-in for whatever answers at the engine's address.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_process.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/test_support.h"

namespace mnera::test {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `mnera` with these arguments, without the engine address and API key of this process's
// environment; `runner`, when given, is the command line that runs it (setpriv, to run it as
// another user).
inline RunResult run_mnera(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                           const std::filesystem::path& cwd = {}, std::vector<std::string> runner = {}) {
  std::vector<std::string> argv = std::move(runner);
  argv.push_back(bin_path("mnera"));
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.unset_env = {"MNERA_ENGINE_URL", "MNERA_API_KEY"};
  for (const auto& [k, v] : options.env) {
    std::erase(options.unset_env, k);
  }
  options.stderr_mode = Output::capture;
  options.cwd = cwd;
  Process p = Process::spawn(std::move(options));
  auto status = p.wait_for(std::chrono::seconds(90));
  EXPECT_TRUE(status.has_value()) << "mnera did not end";
  if (!status) return {};
  return {status->exited ? status->code : 128 + status->signal, p.stdout_text(), p.stderr_text()};
}

// Answers one request on a loopback port: `head`, then `body_bytes` spaces (or until the client
// goes away), then keeps the connection open until the client closes it.
class RawAnswerServer {
 public:
  RawAnswerServer(std::string head, std::uint64_t body_bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, head = std::move(head), body_bytes] { answer(head, body_bytes); });
  }
  ~RawAnswerServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a wait for a client that never came
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void answer(const std::string& head, std::uint64_t body_bytes) {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    const std::string spaces(1 << 20, ' ');
    for (std::uint64_t sent = 0; open && sent < body_bytes; sent += spaces.size()) {
      open = ::send(client, spaces.data(), spaces.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(spaces.size());
    }
    if (body_bytes > 0) ::shutdown(client, SHUT_WR);
    while (open && ::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A suite whose tests run `mnera` against one engine of its own, over the local-model stand-in.
class MneraWithEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new ModelStandin();
    EngineProcessOptions options;
    options.tollvex_endpoint_file = standin_->endpoint_file();
    engine_ = new EngineProcess(std::move(options));
  }
  static void TearDownTestSuite() {
    delete std::exchange(engine_, nullptr);
    delete std::exchange(standin_, nullptr);
  }
  static std::string url() { return engine_->base_url(); }
  // `mnera` with these arguments and the engine's address.
  static RunResult mnera(std::vector<std::string> args, std::vector<std::string> runner = {}) {
    args.push_back("--url");
    args.push_back(url());
    return run_mnera(std::move(args), {}, {}, std::move(runner));
  }

  static inline ModelStandin* standin_ = nullptr;
  static inline EngineProcess* engine_ = nullptr;
};

}  // namespace mnera::test
