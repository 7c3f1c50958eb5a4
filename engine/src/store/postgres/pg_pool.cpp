#include "store/postgres/pg_pool.h"

#include <poll.h>

#include <pqxx/pqxx>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/regex.h"

namespace mnera {
namespace {

constexpr std::string_view UNREADABLE_URL = "<unreadable database URL>";

bool is_uri(std::string_view url) { return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0; }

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

std::string database_address(std::string_view url) {
  std::string host, port;
  if (is_uri(url)) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::string(UNREADABLE_URL);
    host = std::string(parsed->encoded_host());
    port = std::string(parsed->port());
    // A host or port given as a parameter wins, as libpq reads it.
    for (auto param : parsed->params()) {
      if (param.key == "host" && param.has_value) host = param.value;
      if (param.key == "port" && param.has_value) port = param.value;
    }
  } else {
    static const Regex host_value(R"(\bhost\s*=\s*'?([^'\s]*))", false);
    static const Regex port_value(R"(\bport\s*=\s*'?([0-9]*))", false);
    if (auto m = host_value.find(url)) host = m->group(url, 1);
    if (auto m = port_value.find(url)) port = m->group(url, 1);
  }
  if (host.empty()) host = "localhost";
  if (port.empty()) port = "5432";
  return host + ":" + port;
}

std::string plain_database_message(std::string_view url, std::string_view message) {
  std::string line(message.substr(0, message.find('\n')));
  std::vector<std::string> secrets;
  if (is_uri(url)) {
    if (auto parsed = boost::urls::parse_uri(url)) {
      if (parsed->has_userinfo()) {
        secrets.push_back(parsed->user());
        secrets.push_back(parsed->password());
      }
      for (auto param : parsed->params()) {
        if ((param.key == "user" || param.key == "password") && param.has_value) secrets.push_back(param.value);
      }
    }
  } else {
    static const Regex secret_value(R"(\b(?:password|user)\s*=\s*('(?:[^'\\]|\\.)*'|\S*))", true);
    for (const auto& m : secret_value.find_all(url)) {
      std::string value(m.group(url, 1));
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      secrets.push_back(std::move(value));
    }
  }
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3)) {
      line.replace(at, secret.size(), "***");
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '.')) line.pop_back();
  return line;
}

std::string unreachable_message(std::string_view url, std::string_view cause) {
  std::string message = "memory store unavailable: cannot reach Postgres at " + database_address(url);
  std::string plain = plain_database_message(url, cause);
  if (!plain.empty()) message += " (" + plain + ")";
  return message + "; check that the Postgres server is running and that DATABASE_URL names it, then try again";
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
    : url_(std::move(url)),
      max_connections_(std::max<std::size_t>(1, max_connections)),
      connect_timeout_(connect_timeout) {}

PgPool::~PgPool() = default;

std::unique_ptr<pqxx::connection> PgPool::open_connection() const {
  std::unique_ptr<pqxx::connection> connection;
  try {
    connection =
        std::make_unique<pqxx::connection>(with_connect_timeout(url_, static_cast<int>(connect_timeout_.count())));
    pqxx::nontransaction session(*connection);
    session.exec0("SET TIME ZONE 'UTC'");
    session.exec0("SET DateStyle TO 'ISO, YMD'");
  } catch (const std::exception& e) {
    throw PgConnectError(unreachable_message(url_, e.what()));
  }
  return connection;
}

namespace {

// Whether an idle connection can be handed out: the server has sent it nothing since its last
// answer. A server that closed it (a restart, an idle time-out, a terminated backend) leaves it
// readable (the end of the stream, often after a last error message), which libpq notices only at
// the next statement, and then that statement fails.
bool idle_connection_usable(const pqxx::connection& connection) {
  if (!connection.is_open()) return false;
  const int fd = connection.sock();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

}  // namespace

PgPool::Lease PgPool::borrow() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      if (idle_connection_usable(*connection)) return Lease(shared_from_this(), std::move(connection));
      --open_count_;
      // Closed outside the lock.
      lock.unlock();
      connection.reset();
      lock.lock();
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
