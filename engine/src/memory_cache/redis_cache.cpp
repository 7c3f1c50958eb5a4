#include "memory_cache/redis_cache.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "common/json_text.h"
#include "core/config.h"

namespace mnera {

namespace {

// Connecting and every command give up after this long.
constexpr timeval NETWORK_TIMEOUT{5, 0};

int parse_whole(std::string_view text, const char* what) {
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    throw RedisError(std::string("Invalid Redis URL: the ") + what + " '" + std::string(text) +
                     "' is not a whole number");
  }
  return value;
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

std::optional<std::string> reply_text(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_NIL:
      return std::nullopt;
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (std::size_t i = 0; i < reply->elements; ++i) {
        if (i) text += "\n";
        text += reply_text(reply->element[i]).value_or("");
      }
      return text;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

RedisTarget RedisTarget::parse(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw RedisError("Invalid Redis URL: it does not parse as a URL");
  boost::urls::url_view u = *parsed;
  if (u.scheme() == "rediss") {
    throw RedisError("Redis over TLS (rediss://) is not supported by this build; use a redis:// URL");
  }
  if (u.scheme() != "redis") {
    throw RedisError("Invalid Redis URL: the scheme must be redis://, not " + std::string(u.scheme()) + "://");
  }
  RedisTarget target;
  if (!u.encoded_host().empty()) target.host = u.host_address();
  if (u.has_port()) target.port = parse_whole(u.port(), "port");
  if (u.has_userinfo()) {
    if (!u.user().empty()) target.username = u.user();
    if (u.has_password()) target.password = u.password();
  }
  std::string path = u.path();
  if (!path.empty() && path != "/") target.database = parse_whole(std::string_view(path).substr(1), "database");
  return target;
}

// The live hiredis context and the target it was made for.
struct RedisMemoryCache::Connection {
  RedisTarget target;
  redisContext* context = nullptr;

  explicit Connection(RedisTarget t) : target(std::move(t)) {}
  ~Connection() { drop(); }

  void drop() {
    if (context) redisFree(context);
    context = nullptr;
  }

  std::string address() const { return target.host + ":" + std::to_string(target.port); }

  // Connects, authenticates and selects the database when there is no live context.
  void open() {
    if (context) return;
    context = redisConnectWithTimeout(target.host.c_str(), target.port, NETWORK_TIMEOUT);
    if (!context) throw RedisError("Error connecting to Redis at " + address() + ": out of memory");
    if (context->err) {
      std::string message = "Error connecting to Redis at " + address() + ": " + context->errstr;
      drop();
      throw RedisError(message);
    }
    redisSetTimeout(context, NETWORK_TIMEOUT);
    try {
      if (target.password) {
        std::vector<std::string> auth{"AUTH"};
        if (target.username) auth.push_back(*target.username);
        auth.push_back(*target.password);
        send(auth);
      }
      if (target.database != 0) send({"SELECT", std::to_string(target.database)});
    } catch (...) {
      drop();
      throw;
    }
  }

  // Runs one command on the open context. An I/O failure drops the context; an error reply is
  // raised with the server's message.
  Reply send(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    Reply reply(static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(args.size()), argv.data(), lengths.data())));
    if (!reply) {
      std::string message =
          "Redis connection to " + address() + " failed: " + (context->errstr[0] ? context->errstr : "no reply");
      drop();
      throw RedisError(message);
    }
    if (reply->type == REDIS_REPLY_ERROR) throw RedisError(std::string(reply->str, reply->len));
    return reply;
  }
};

RedisMemoryCache::RedisMemoryCache(std::shared_ptr<const MneraEngineSettings> settings)
    : url_(settings ? settings->redis_url : MneraEngineSettings().redis_url) {}

RedisMemoryCache::~RedisMemoryCache() {
  worker_.join();  // nothing runs any more; the connection goes with this object
}

Task<std::optional<std::string>> RedisMemoryCache::command(std::vector<std::string> args) {
  auto job = [this, args = std::move(args)]() -> std::optional<std::string> {
    if (!connection_) connection_ = std::make_unique<Connection>(RedisTarget::parse(url_));
    connection_->open();
    auto reply = connection_->send(args);
    return reply_text(reply.get());
  };
  co_return co_await run_on(worker_.get_executor(), std::move(job));
}

Task<void> RedisMemoryCache::connect() {
  auto job = [this] {
    if (!connection_) connection_ = std::make_unique<Connection>(RedisTarget::parse(url_));
  };
  co_await run_on(worker_.get_executor(), std::move(job));
}

Task<void> RedisMemoryCache::close() {
  auto job = [this] { connection_.reset(); };
  co_await run_on(worker_.get_executor(), std::move(job));
}

Task<void> RedisMemoryCache::cache_memory(std::string project_id, nlohmann::ordered_json memory, int ttl_seconds) {
  std::vector<std::string> args{"SETEX", memory_cache_key(project_id, memory), std::to_string(ttl_seconds),
                                json_text(memory)};
  co_await command(std::move(args));
}

Task<void> RedisMemoryCache::add_recent_memory(std::string project_id, std::string memory_id, std::string timestamp) {
  std::vector<std::string> args{"ZADD", recent_memories_key(project_id), float_text(recent_score(timestamp)),
                                std::move(memory_id)};
  co_await command(std::move(args));
}

Task<bool> RedisMemoryCache::ping() {
  std::vector<std::string> args{"PING"};
  auto answer = co_await command(std::move(args));
  co_return answer.has_value();
}

Task<bool> RedisMemoryCache::dedupe(std::string key, int ttl_seconds) {
  std::vector<std::string> args{"SET", std::move(key), "1", "EX", std::to_string(ttl_seconds), "NX"};
  auto answer = co_await command(std::move(args));
  co_return !answer.has_value();  // nil: the key was there and nothing was set
}

}  // namespace mnera
