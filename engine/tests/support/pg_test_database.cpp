#include "support/pg_test_database.h"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <pqxx/pqxx>

#include "common/ids.h"

namespace mnera::test {
namespace {

std::string with_database(const std::string& url, const std::string& database) {
  boost::urls::url u(boost::urls::parse_uri(url).value());
  u.set_path("/" + database);
  return std::string(u.buffer());
}

std::string database_of(const std::string& url) {
  boost::urls::url u(boost::urls::parse_uri(url).value());
  auto path = std::string(u.path());
  return path.empty() ? path : path.substr(1);
}

}  // namespace

std::optional<std::string> test_database_url() {
  const char* url = std::getenv("MNERA_TEST_DATABASE_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

bool server_tests_required() {
  const char* value = std::getenv("MNERA_REQUIRE_SERVER_TESTS");
  return value && std::string(value) == "1";
}

PgTestDatabase::PgTestDatabase(const std::string& template_url)
    : admin_url_(with_database(template_url, "postgres")), name_("t_" + uuid4().substr(0, 8) + uuid4().substr(0, 8)) {
  for (char& c : name_) c = c == '-' ? '_' : c;
  pqxx::connection admin(admin_url_);
  pqxx::nontransaction tx(admin);
  // Copies of one template may not start while another session reads it; retry briefly.
  for (int attempt = 0;; ++attempt) {
    try {
      tx.exec0("CREATE DATABASE " + tx.quote_name(name_) + " TEMPLATE " + tx.quote_name(database_of(template_url)));
      break;
    } catch (const pqxx::sql_error& e) {
      if (e.sqlstate() != "55006" || attempt >= 50) throw;
      tx.exec0("SELECT pg_sleep(0.1)");
    }
  }
  url_ = with_database(template_url, name_);
}

PgTestDatabase::~PgTestDatabase() {
  try {
    pqxx::connection admin(admin_url_);
    pqxx::nontransaction tx(admin);
    tx.exec0("DROP DATABASE IF EXISTS " + tx.quote_name(name_) + " WITH (FORCE)");
  } catch (...) {
    // The whole cluster is thrown away after the run.
  }
}

std::string PgTestDatabase::query(const std::string& sql) const {
  pqxx::connection c(url_);
  pqxx::nontransaction tx(c);
  auto rows = tx.exec(sql);
  if (rows.empty() || rows[0].empty() || rows[0][0].is_null()) return "";
  return rows[0][0].c_str();
}

}  // namespace mnera::test
