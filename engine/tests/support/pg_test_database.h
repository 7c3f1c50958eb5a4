// Real Postgres in tests: each test gets a database of its own, copied from the database that
// scripts/services.sh prepared (MNERA_TEST_DATABASE_URL, deployment schema loaded) and dropped
// afterwards. Without that variable the server tests skip, or fail when
// MNERA_REQUIRE_SERVER_TESTS=1.
#pragma once
#include <memory>
#include <optional>
#include <string>

namespace mnera::test {

// The URL of the prepared database, nullopt when none is configured.
std::optional<std::string> test_database_url();
// MNERA_REQUIRE_SERVER_TESTS is "1".
bool server_tests_required();

class PgTestDatabase {
 public:
  // Copies the prepared database (throws when the server refuses).
  explicit PgTestDatabase(const std::string& template_url);
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;

  // Connection URL of the copy (holds the password).
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // Runs `sql` on the copy through a connection of its own; the first column of the first row
  // as text ("" when there is none or it is null).
  std::string query(const std::string& sql) const;

 private:
  std::string admin_url_;
  std::string name_;
  std::string url_;
};

}  // namespace mnera::test

// In a fixture's SetUp: skips the test (or fails it when server tests are required) when no test
// database is configured; otherwise leaves `var` holding the URL.
#define MNERA_REQUIRE_TEST_DATABASE(var)                                                           \
  auto var##_opt = ::mnera::test::test_database_url();                                             \
  if (!var##_opt) {                                                                                \
    if (::mnera::test::server_tests_required()) {                                                  \
      FAIL() << "MNERA_TEST_DATABASE_URL is not set but MNERA_REQUIRE_SERVER_TESTS=1";             \
    }                                                                                              \
    GTEST_SKIP() << "no test Postgres (MNERA_TEST_DATABASE_URL); run the tests through make test"; \
  }                                                                                                \
  const std::string var = *var##_opt
