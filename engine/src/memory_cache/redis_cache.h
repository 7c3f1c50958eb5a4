// The server-mode memory cache: the same keys and values as the in-process cache, kept in Redis
// so that they outlive the engine and are shared by every engine on the same server.
#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "memory_cache/memory_cache.h"

namespace mnera {

struct MneraEngineSettings;

// A refused URL, an unreachable server or an error reply of the server. Messages never hold
// the URL's password.
class RedisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where and how to reach the server, read from a redis:// URL.
struct RedisTarget {
  std::string host = "localhost";
  int port = 6379;
  std::optional<std::string> username;
  std::optional<std::string> password;
  int database = 0;

  // Parses "redis://[user[:password]@]host[:port][/db]"; a password alone may be given as
  // ":password@". Throws RedisError for another scheme (rediss:// included: this build speaks no
  // TLS to Redis), a missing host or a database that is not a whole number >= 0.
  static RedisTarget parse(const std::string& url);
};

// One hiredis connection, used only from the cache's own worker thread; every operation hands
// its commands to that thread, so the event loop never blocks on the network. A connection
// that failed is dropped and made again by the next operation.
class RedisMemoryCache : public MemoryCache {
 public:
  // Reads REDIS_URL from `settings` (null: the defaults). The URL is checked by connect.
  explicit RedisMemoryCache(std::shared_ptr<const MneraEngineSettings> settings = nullptr);
  ~RedisMemoryCache() override;
  RedisMemoryCache(const RedisMemoryCache&) = delete;
  RedisMemoryCache& operator=(const RedisMemoryCache&) = delete;

  // Checks the URL; the server is reached by the first command.
  Task<void> connect() override;
  // Closes the connection; the next operation opens a new one.
  Task<void> close() override;
  // SETEX of the memory key; a lifetime of 0 or less is refused by the server (RedisError).
  Task<void> cache_memory(std::string project_id, nlohmann::ordered_json memory, int ttl_seconds) override;
  // ZADD of the memory id to the project's recent set, scored in epoch seconds.
  Task<void> add_recent_memory(std::string project_id, std::string memory_id, std::string timestamp) override;
  // PING; an unreachable server fails with its connection error instead of answering false.
  Task<bool> ping() override;
  // SET key "1" NX EX ttl: true when the key already existed. Atomic across every engine that
  // shares the server; an existing marker is not refreshed.
  Task<bool> dedupe(std::string key, int ttl_seconds) override;

  // A reply flattened to text: strings, status and integers as their text, nil as nullopt,
  // arrays as their elements joined by "\n". Runs `args` as one command (tests look with it).
  Task<std::optional<std::string>> command(std::vector<std::string> args);

 private:
  struct Connection;
  asio::thread_pool worker_{1};
  std::string url_;
  std::unique_ptr<Connection> connection_;  // touched on the worker thread only
};

}  // namespace mnera
