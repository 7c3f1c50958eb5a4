// A NATS server with JetStream of the test's own (the nats-server program), on a loopback port
// that the server picks, storing in a temporary folder. The engine's stream and durable consumer
// names are fixed and the stream is a work queue, so tests that consume events each need a
// server of their own. It can be stopped and started again on the same port and store.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/test_servers.h"
#include "support/test_support.h"

namespace mnera::test {

// The nats-server program when it is installed, else nullopt.
std::optional<std::string> nats_server_program();

class NatsServer {
 public:
  // Starts the server and waits (bounded) until it accepts clients; throws std::runtime_error
  // when it does not come up.
  explicit NatsServer(std::string program);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // SIGTERM and wait for the end.
  void stop();
  // Starts it again on the same port with the same store.
  void start();
  // The server's log so far (of the current run).
  std::string log() const;

 private:
  TempDir store_;
  std::string program_;
  std::uint16_t port_ = 0;
  std::optional<Process> process_;
};

}  // namespace mnera::test

// In a test or SetUp: skips (fails when server tests are required) without the nats-server
// program; otherwise leaves `var` a started std::unique_ptr<NatsServer>.
#define MNERA_REQUIRE_NATS_SERVER(var)                                           \
  auto var##_program = ::mnera::test::nats_server_program();                     \
  if (!var##_program) {                                                          \
    if (::mnera::test::server_tests_required()) {                                \
      FAIL() << "nats-server is not installed but MNERA_REQUIRE_SERVER_TESTS=1"; \
    }                                                                            \
    GTEST_SKIP() << "nats-server is not installed (make deps)";                  \
  }                                                                              \
  auto var = std::make_unique<::mnera::test::NatsServer>(*var##_program)
