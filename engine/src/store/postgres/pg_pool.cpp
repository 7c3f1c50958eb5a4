#include "store/postgres/pg_pool.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <thread>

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
  // The server's severity word ("ERROR:  ", "FATAL:  ") says nothing to a client of the engine.
  for (std::string_view severity : {"ERROR:", "FATAL:", "PANIC:"}) {
    if (line.rfind(severity, 0) == 0) {
      line.erase(0, line.find_first_not_of(' ', severity.size()));
      break;
    }
  }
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

std::string unreachable_message(std::string_view url, std::string_view cause, std::string_view note) {
  std::string message = "memory store unavailable: cannot reach Postgres at " + database_address(url);
  std::string plain = plain_database_message(url, cause);
  if (!plain.empty()) message += " (" + plain + ")";
  if (!note.empty()) message += "; " + std::string(note);
  return message + "; check that the Postgres server is running and that DATABASE_URL names it, then try again";
}

std::string with_connect_timeout(std::string_view url, int seconds) {
  return with_default_params(url, {{"connect_timeout", std::to_string(seconds)}});
}

std::string with_default_params(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (is_uri(url)) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::string(url);
    boost::urls::url u(*parsed);
    for (const auto& [name, value] : params) {
      if (!u.params().contains(name)) u.params().set(name, value);
    }
    return std::string(u.buffer());
  }
  std::string out(url);
  for (const auto& [name, value] : params) {
    const Regex named("\\b" + name + "\\s*=", false);
    if (named.find(out)) continue;
    if (!out.empty()) out += ' ';
    out += name + "=" + value;
  }
  return out;
}

namespace {

// The sockets that SocketDeadline watches, and the one thread that shuts down those whose time ran
// out.
class SocketWatch {
 public:
  static SocketWatch& instance() {
    static SocketWatch* watch = new SocketWatch();  // never destroyed: its thread may outlive exit
    return *watch;
  }
  std::uint64_t add(int fd, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++last_id_;
    watched_.emplace(id, Watched{fd, deadline, false});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_one();
    return id;
  }
  bool expired(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = watched_.find(id);
    return found != watched_.end() && found->second.expired;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    watched_.erase(id);
  }

 private:
  struct Watched {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    bool expired;
  };
  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto next = std::chrono::steady_clock::time_point::max();
      const auto now = std::chrono::steady_clock::now();
      for (auto& [id, w] : watched_) {
        if (w.expired) continue;
        if (w.deadline <= now) {
          // Under the lock: the owner cannot end the watch and close the socket meanwhile.
          ::shutdown(w.fd, SHUT_RDWR);
          w.expired = true;
        } else {
          next = std::min(next, w.deadline);
        }
      }
      if (next == std::chrono::steady_clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, next);
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Watched> watched_;  // guarded by mutex_
  std::uint64_t last_id_ = 0;                 // guarded by mutex_
  std::thread thread_;                        // started with the first watch
};

}  // namespace

SocketDeadline::SocketDeadline(int fd, std::chrono::milliseconds limit) {
  if (fd >= 0 && limit.count() > 0) id_ = SocketWatch::instance().add(fd, std::chrono::steady_clock::now() + limit);
}

SocketDeadline::~SocketDeadline() {
  if (id_) SocketWatch::instance().remove(id_);
}

bool SocketDeadline::expired() const { return id_ && SocketWatch::instance().expired(id_); }

PgPool::Lease::Lease(std::shared_ptr<PgPool> pool, std::unique_ptr<pqxx::connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

PgPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)), broken_(other.broken_) {}

PgPool::Lease::~Lease() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_), broken_);
}

std::shared_ptr<PgPool> PgPool::open(std::string url, std::size_t max_connections, PgWaitBounds bounds) {
  std::shared_ptr<PgPool> pool(new PgPool(std::move(url), max_connections, bounds));
  pool->borrow();  // the first connection, given back to the idle list at once
  return pool;
}

PgPool::PgPool(std::string url, std::size_t max_connections, PgWaitBounds bounds)
    : url_(std::move(url)), max_connections_(std::max<std::size_t>(1, max_connections)), bounds_(bounds) {}

PgPool::~PgPool() = default;

namespace {

// Whole seconds of `d`, at least 1 (libpq's time-outs count seconds).
std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::max<std::int64_t>(1, (d.count() + 999) / 1000));
}

// A server setting in milliseconds; 0 turns the bound off.
std::string server_ms(std::chrono::milliseconds d) { return std::to_string(std::max<std::int64_t>(0, d.count())); }

}  // namespace

std::unique_ptr<pqxx::connection> PgPool::open_connection() const {
  std::vector<std::pair<std::string, std::string>> params{{"connect_timeout", whole_seconds(bounds_.connect)},
                                                          {"keepalives", "1"}};
  if (bounds_.answer.count() > 0) {
    // A silent peer is noticed by the kernel: probes after the bound of idleness, and data that
    // stays unacknowledged for that long ends the connection.
    params.emplace_back("keepalives_idle", whole_seconds(bounds_.answer));
    params.emplace_back("keepalives_interval", whole_seconds(bounds_.answer / 3));
    params.emplace_back("keepalives_count", "3");
    params.emplace_back("tcp_user_timeout", server_ms(bounds_.answer));
  }
  std::unique_ptr<pqxx::connection> connection;
  try {
    connection = std::make_unique<pqxx::connection>(with_default_params(url_, params));
    pqxx::nontransaction session(*connection);
    // One round trip. The idle-in-transaction bound makes the server end a session whose client
    // went silent inside a transaction, so the locks it holds (the recall generation's row, say)
    // are not held until the server's own keepalive gives up on it, hours later.
    session.exec0("SET TIME ZONE 'UTC'; SET DateStyle TO 'ISO, YMD'; SET lock_timeout = " + server_ms(bounds_.lock) +
                  "; SET statement_timeout = " + server_ms(bounds_.statement) +
                  "; SET idle_in_transaction_session_timeout = " + server_ms(bounds_.idle_in_transaction));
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
