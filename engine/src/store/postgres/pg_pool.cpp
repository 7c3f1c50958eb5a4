#include "store/postgres/pg_pool.h"

#include <pqxx/pqxx>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/regex.h"

namespace mnera {
namespace {

constexpr std::string_view UNREADABLE_URL = "<unreadable database URL>";

bool is_uri(std::string_view url) {
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

}  // namespace

std::string redact_database_url(std::string_view url) {
  if (is_uri(url)) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::string(UNREADABLE_URL);
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    for (const char* secret : {"password", "user"}) u.params().erase(secret);
    return std::string(u.buffer());
  }
  // key=value form: drop the values of password and user.
  static const Regex secret_value(R"(\b(password|user)\s*=\s*('(?:[^'\\]|\\.)*'|\S*))", true);
  return secret_value.replace_all(url, "$1=***");
}

std::string with_connect_timeout(std::string_view url, int seconds) {
  auto value = std::to_string(seconds);
  if (is_uri(url)) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::string(url);
    boost::urls::url u(*parsed);
    if (!u.params().contains("connect_timeout")) u.params().set("connect_timeout", value);
    return std::string(u.buffer());
  }
  if (url.find("connect_timeout") != std::string_view::npos) return std::string(url);
  std::string out(url);
  if (!out.empty()) out += ' ';
  return out + "connect_timeout=" + value;
}

PgPool::Lease::Lease(std::shared_ptr<PgPool> pool, std::unique_ptr<pqxx::connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

PgPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)), broken_(other.broken_) {}

PgPool::Lease::~Lease() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_), broken_);
}

std::shared_ptr<PgPool> PgPool::open(std::string url, std::size_t max_connections,
                                     std::chrono::seconds connect_timeout) {
  std::shared_ptr<PgPool> pool(new PgPool(std::move(url), max_connections, connect_timeout));
  pool->borrow();  // the first connection, given back to the idle list at once
  return pool;
}

PgPool::PgPool(std::string url, std::size_t max_connections, std::chrono::seconds connect_timeout)
    : url_(std::move(url)), max_connections_(std::max<std::size_t>(1, max_connections)),
      connect_timeout_(connect_timeout) {}

PgPool::~PgPool() = default;

std::unique_ptr<pqxx::connection> PgPool::open_connection() const {
  std::unique_ptr<pqxx::connection> connection;
  try {
    connection = std::make_unique<pqxx::connection>(
        with_connect_timeout(url_, static_cast<int>(connect_timeout_.count())));
    pqxx::nontransaction session(*connection);
    session.exec0("SET TIME ZONE 'UTC'");
    session.exec0("SET DateStyle TO 'ISO, YMD'");
  } catch (const std::exception& e) {
    throw PgConnectError("cannot connect to Postgres at " + redact_database_url(url_) + ": " + e.what());
  }
  return connection;
}

PgPool::Lease PgPool::borrow() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->is_open()) return Lease(shared_from_this(), std::move(connection));
      --open_count_;
      continue;
    }
    if (open_count_ < max_connections_) break;
    freed_.wait(lock);
  }
  ++open_count_;
  lock.unlock();
  try {
    return Lease(shared_from_this(), open_connection());
  } catch (...) {
    lock.lock();
    --open_count_;
    freed_.notify_one();
    throw;
  }
}

void PgPool::give_back(std::unique_ptr<pqxx::connection> connection, bool broken) {
  bool keep = !broken && connection->is_open();
  if (!keep) connection.reset();  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (keep) {
    idle_.push_back(std::move(connection));
  } else {
    --open_count_;
  }
  freed_.notify_one();
}

}  // namespace mnera
