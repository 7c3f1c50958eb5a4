// A Redis server of the test's own (the redis-server program, nothing kept on disk), on a free
// loopback port, for tests that stop the cache under a running engine and start it again on the
// same port. Tests that only use Redis take the shared one of scripts/services.sh.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/test_servers.h"
#include "support/test_support.h"

namespace mnera::test {

// The redis-server program when it is installed, else nullopt.
std::optional<std::string> redis_server_program();

class RedisServer {
 public:
  // Starts the server and waits (bounded) until it accepts clients; throws std::runtime_error
  // when it does not come up.
  explicit RedisServer(std::string program);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
  // SIGTERM and wait for the end; its keys are gone.
  void stop();
  // Starts it again, empty, on the same port.
  void start();

 private:
  TempDir dir_;
  std::string program_;
  std::uint16_t port_ = 0;
  std::optional<Process> process_;
};

}  // namespace mnera::test

// In a test or SetUp: skips (fails when server tests are required) without the redis-server
// program; otherwise leaves `var` a started std::unique_ptr<RedisServer>.
#define MNERA_REQUIRE_REDIS_SERVER(var)                                           \
  auto var##_program = ::mnera::test::redis_server_program();                     \
  if (!var##_program) {                                                           \
    if (::mnera::test::server_tests_required()) {                                 \
      FAIL() << "redis-server is not installed but MNERA_REQUIRE_SERVER_TESTS=1"; \
    }                                                                             \
    GTEST_SKIP() << "redis-server is not installed (make deps)";                  \
  }                                                                               \
  auto var = std::make_unique<::mnera::test::RedisServer>(*var##_program)
