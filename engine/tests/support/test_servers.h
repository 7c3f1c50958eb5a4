// The throw-away Redis and NATS servers of scripts/services.sh, as the tests find them: their URLs
// in MNERA_TEST_REDIS_URL and MNERA_TEST_NATS_URL. Without one, its tests skip, or fail when
// MNERA_REQUIRE_SERVER_TESTS=1.
#pragma once
#include <optional>
#include <string>

#include "support/pg_test_database.h"

namespace mnera::test {

// The value of the environment variable `name`, nullopt when unset or empty.
std::optional<std::string> test_server_url(const char* name);
// The path of the installed server program `name` (in the usual system folders), else nullopt.
std::optional<std::string> installed_program(const std::string& name);

}  // namespace mnera::test

// In a fixture's SetUp (or a test): skips (or fails when server tests are required) when the
// environment variable `env_name` is not set; otherwise leaves `var` holding its URL.
#define MNERA_REQUIRE_TEST_SERVER(var, env_name)                                      \
  auto var##_opt = ::mnera::test::test_server_url(env_name);                          \
  if (!var##_opt) {                                                                   \
    if (::mnera::test::server_tests_required()) {                                     \
      FAIL() << env_name " is not set but MNERA_REQUIRE_SERVER_TESTS=1";              \
    }                                                                                 \
    GTEST_SKIP() << "no test server (" env_name "); run the tests through make test"; \
  }                                                                                   \
  const std::string var = *var##_opt
