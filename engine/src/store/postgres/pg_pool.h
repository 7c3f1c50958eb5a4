// A small pool of libpq connections (libpqxx) to one Postgres database, used from worker threads.
// Every connection works in UTC with ISO dates; a connection that broke is dropped, and the next
// borrow opens a new one in its place.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pqxx/connection>

#include "common/errors.h"

namespace mnera {

// The database could not be reached; the message names its address (never the URL's
// credentials), the cause and what to do.
class PgConnectError : public StoreUnavailable {
 public:
  using StoreUnavailable::StoreUnavailable;
};

// `url` (a postgres:// URI or a key=value string) with password and user removed, for messages
// and logs; "<unreadable database URL>" when it cannot be parsed.
std::string redact_database_url(std::string_view url);

// The server address of `url` as host:port (the port 5432 when none is named; "localhost" when no
// host is), for messages; "<unreadable database URL>" when it cannot be parsed.
std::string database_address(std::string_view url);

// The first line of a client library message about `url`, without the server's severity word,
// with the URL's user name and password replaced by "***" wherever they appear.
std::string plain_database_message(std::string_view url, std::string_view message);

// The message of a store failure while Postgres at `url` cannot be reached: "memory store
// unavailable: cannot reach Postgres at HOST:PORT (CAUSE); NOTE; ..." with what to do (no NOTE
// when it is empty).
std::string unreachable_message(std::string_view url, std::string_view cause, std::string_view note = {});

// `url` with a connect time-out of `seconds` added when it names none.
std::string with_connect_timeout(std::string_view url, int seconds);

// `url` with each of `params` (libpq connection parameters, name and value) added where it names
// none: what the URL says wins.
std::string with_default_params(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params);

// How long a connection and its server session may wait, so that one silent connection cannot
// hold the others up for long. Zero (or less) leaves that wait unbounded.
struct PgWaitBounds {
  std::chrono::milliseconds connect{10000};
  // Server side: a statement waiting for a lock; a statement running; a session idle inside a
  // transaction (it holds its locks while its client is silent) is ended by the server.
  std::chrono::milliseconds lock{5000};
  std::chrono::milliseconds statement{60000};
  std::chrono::milliseconds idle_in_transaction{10000};
  // Client side: data sent but not acknowledged by the server's host (libpq's tcp_user_timeout),
  // and the wait for the answer to a COMMIT. Keepalive probes go out after this long idle too.
  std::chrono::milliseconds answer{10000};
};

// Shuts the socket `fd` down when it is still watched after `limit`, so that a client blocked on
// it (waiting for an answer that a silent network never brings) fails at once with a broken
// connection; the watch ends with the object, before the socket can close. A limit of zero or less
// watches nothing.
class SocketDeadline {
 public:
  SocketDeadline(int fd, std::chrono::milliseconds limit);
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  // Whether the limit ran out and the socket was shut down.
  bool expired() const;

 private:
  std::uint64_t id_ = 0;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  // A borrowed connection; given back when the lease ends, or dropped when discard() was called
  // or the connection closed.
  class Lease {
   public:
    Lease(std::shared_ptr<PgPool> pool, std::unique_ptr<pqxx::connection> connection);
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    pqxx::connection& connection() { return *connection_; }
    // Marks the connection as broken, so it is closed instead of given back.
    void discard() { broken_ = true; }

   private:
    std::shared_ptr<PgPool> pool_;
    std::unique_ptr<pqxx::connection> connection_;
    bool broken_ = false;
  };

  // Opens the first connection at once (PgConnectError when it fails), so a pool that exists can
  // reach its database. Holds at most `max_connections`.
  static std::shared_ptr<PgPool> open(std::string url, std::size_t max_connections, PgWaitBounds bounds = {});
  ~PgPool();

  // A connection; waits while all are borrowed. An idle connection that the server has closed
  // (or that holds anything unasked for) is dropped, never handed out. Opening a new one may fail
  // with PgConnectError.
  Lease borrow();
  // A connection of its own, outside the pool's count (for a check while every pooled connection
  // may be borrowed); PgConnectError when it cannot be opened.
  std::unique_ptr<pqxx::connection> open_unpooled() const { return open_connection(); }
  // The URL, for messages (through the functions above only).
  const std::string& url() const { return url_; }
  const PgWaitBounds& bounds() const { return bounds_; }

 private:
  PgPool(std::string url, std::size_t max_connections, PgWaitBounds bounds);
  std::unique_ptr<pqxx::connection> open_connection() const;
  void give_back(std::unique_ptr<pqxx::connection> connection, bool broken);

  const std::string url_;  // secret: holds the password; never in a message
  const std::size_t max_connections_;
  const PgWaitBounds bounds_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;  // guarded by mutex_
  std::size_t open_count_ = 0;                           // guarded by mutex_ (idle and borrowed)
};

}  // namespace mnera
