// The memory cache on both backends: the in-process cache and the Redis cache on the test server.
// Cases whose outcome is the same run on both; the rest are the Redis cache's own.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "common/ids.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "memory_cache/memory_cache.h"
#include "memory_cache/redis_cache.h"
#include "support/test_servers.h"
#include "support/test_support.h"

namespace mnera {
namespace {

using test::run_sync;

enum class CacheBackend { in_process, redis };

std::string backend_name(const ::testing::TestParamInfo<CacheBackend>& info) {
  return info.param == CacheBackend::in_process ? "InProcess" : "Redis";
}

std::unique_ptr<RedisMemoryCache> redis_cache(const std::string& url) {
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->redis_url = url;
  return std::make_unique<RedisMemoryCache>(settings);
}

class SharedCacheTest : public ::testing::TestWithParam<CacheBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == CacheBackend::in_process) {
      in_process_ = std::make_unique<InProcessMemoryCache>();
      cache_ = in_process_.get();
      return;
    }
    MNERA_REQUIRE_TEST_SERVER(url, "MNERA_TEST_REDIS_URL");
    redis_ = redis_cache(url);
    cache_ = redis_.get();
  }
  void TearDown() override {
    if (cache_) run_sync(cache_->close());
  }

  // The text under `key`, nullopt when absent.
  std::optional<std::string> value(const std::string& key) {
    if (in_process_) return in_process_->value(key);
    return run_sync(redis_->command({"GET", key}));
  }
  // The recent set under `key`: member -> score.
  std::map<std::string, double> recent(const std::string& key) {
    if (in_process_) return in_process_->recent(key);
    auto text = run_sync(redis_->command({"ZRANGE", key, "0", "-1", "WITHSCORES"})).value_or("");
    std::map<std::string, double> out;
    std::istringstream lines(text);
    std::string member, score;
    while (std::getline(lines, member) && std::getline(lines, score)) out[member] = std::stod(score);
    return out;
  }

  // Keys of this test only, so parallel runs on one server do not meet.
  const std::string prefix_ = "t" + uuid4().substr(0, 8);
  MemoryCache* cache_ = nullptr;
  std::unique_ptr<InProcessMemoryCache> in_process_;
  std::unique_ptr<RedisMemoryCache> redis_;
};

TEST_P(SharedCacheTest, DedupeAnswersFalseOnceThenTrueWithinTheLifetime) {
  std::string key = "mnera:observe-dedup:" + prefix_;
  EXPECT_FALSE(run_sync(cache_->dedupe(key, 900)));
  EXPECT_TRUE(run_sync(cache_->dedupe(key, 900)));
  EXPECT_TRUE(run_sync(cache_->dedupe(key, 900)));
  EXPECT_FALSE(run_sync(cache_->dedupe(key + "-other", 900)));
  EXPECT_TRUE(run_sync(cache_->ping()));
}

TEST_P(SharedCacheTest, CachedMemoryIsItsJsonTextUnderItsKey) {
  nlohmann::ordered_json memory = {{"id", "m1"}, {"content", "caf\u00e9"}, {"importance", 0.5}};
  run_sync(cache_->cache_memory(prefix_, memory, 3600));
  EXPECT_EQ(value("mnera:memory:" + prefix_ + ":m1"),
            std::optional<std::string>(R"({"id": "m1", "content": "caf\u00e9", "importance": 0.5})"));
  EXPECT_THROW(run_sync(cache_->cache_memory(prefix_, {{"content", "no id"}}, 60)), std::invalid_argument);
}

TEST_P(SharedCacheTest, RecentListKeepsOneScorePerMemory) {
  run_sync(cache_->add_recent_memory(prefix_, "m1", "2026-03-01T10:00:00+00:00"));
  run_sync(cache_->add_recent_memory(prefix_, "m2", "2026-03-01T10:00:00.5Z"));
  run_sync(cache_->add_recent_memory(prefix_, "m1", "2026-03-01T13:00:00+02:00"));
  const double ten_o_clock = 1772359200.0;  // 2026-03-01T10:00:00Z
  EXPECT_EQ(recent("mnera:recent:" + prefix_),
            (std::map<std::string, double>{{"m1", ten_o_clock + 3600}, {"m2", ten_o_clock + 0.5}}));
  EXPECT_THROW(run_sync(cache_->add_recent_memory(prefix_, "m3", "not a time")), TimeParseError);
}

INSTANTIATE_TEST_SUITE_P(Backends, SharedCacheTest, ::testing::Values(CacheBackend::in_process, CacheBackend::redis),
                         backend_name);

// The Redis cache's own behaviour.
class RedisCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MNERA_REQUIRE_TEST_SERVER(found, "MNERA_TEST_REDIS_URL");
    url_ = found;
    cache_ = redis_cache(url_);
  }
  void TearDown() override {
    if (cache_) run_sync(cache_->close());
  }
  std::string key(const std::string& name) const { return prefix_ + ":" + name; }

  const std::string prefix_ = "t" + uuid4().substr(0, 8);
  std::string url_;
  std::unique_ptr<RedisMemoryCache> cache_;
};

TEST_F(RedisCacheTest, KeysOutliveCloseAndAreSharedBetweenCaches) {
  EXPECT_FALSE(run_sync(cache_->dedupe(key("seen"), 900)));
  run_sync(cache_->close());
  EXPECT_TRUE(run_sync(cache_->dedupe(key("seen"), 900)));  // reopened; the marker lives in Redis

  auto second_engine = redis_cache(url_);
  EXPECT_TRUE(run_sync(second_engine->dedupe(key("seen"), 900)));
  EXPECT_FALSE(run_sync(second_engine->dedupe(key("fresh"), 900)));
  EXPECT_TRUE(run_sync(cache_->dedupe(key("fresh"), 900)));
}

TEST_F(RedisCacheTest, LifetimesAreSetOnTheServerAndAnExistingMarkerIsNotRefreshed) {
  run_sync(cache_->cache_memory(prefix_, {{"id", "m1"}}, 3600));
  auto memory_ttl = std::stoi(run_sync(cache_->command({"TTL", "mnera:memory:" + prefix_ + ":m1"})).value());
  EXPECT_GT(memory_ttl, 3590);
  EXPECT_LE(memory_ttl, 3600);

  run_sync(cache_->add_recent_memory(prefix_, "m1", "2026-03-01T10:00:00Z"));
  EXPECT_EQ(run_sync(cache_->command({"TTL", "mnera:recent:" + prefix_})), "-1");  // no expiry

  EXPECT_FALSE(run_sync(cache_->dedupe(key("d"), 900)));
  EXPECT_EQ(run_sync(cache_->command({"GET", key("d")})), "1");
  EXPECT_TRUE(run_sync(cache_->dedupe(key("d"), 5000)));
  EXPECT_LE(std::stoi(run_sync(cache_->command({"TTL", key("d")})).value()), 900);
}

TEST_F(RedisCacheTest, LifetimeZeroOrLessIsRefusedByTheServer) {
  for (int ttl : {0, -5}) {
    SCOPED_TRACE(ttl);
    EXPECT_THROW(run_sync(cache_->cache_memory(prefix_, {{"id", "m"}}, ttl)), RedisError);
    EXPECT_THROW(run_sync(cache_->dedupe(key("z"), ttl)), RedisError);
  }
  // The connection stays usable after an error reply.
  EXPECT_FALSE(run_sync(cache_->dedupe(key("after"), 60)));
}

TEST_F(RedisCacheTest, TheDatabaseNumberOfTheUrlIsSelected) {
  auto other_db = redis_cache(url_.substr(0, url_.rfind('/')) + "/3");
  EXPECT_FALSE(run_sync(other_db->dedupe(key("db"), 60)));
  EXPECT_FALSE(run_sync(cache_->dedupe(key("db"), 60)));  // another database: not seen there
  run_sync(other_db->close());
}

TEST_F(RedisCacheTest, APasswordTheServerDoesNotExpectFailsWithoutShowingIt) {
  auto target = RedisTarget::parse(url_);
  auto with_password = redis_cache("redis://:s3cr3t-pw@" + target.host + ":" + std::to_string(target.port) + "/0");
  try {
    run_sync(with_password->ping());
    FAIL() << "AUTH without a configured password succeeded";
  } catch (const RedisError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cr3t-pw"), std::string::npos) << e.what();
  }
}

TEST(RedisCacheUnreachable, PingFailsWithTheConnectionErrorAndKeepsThePasswordOut) {
  // A port that nothing listens on: bound and closed again by the kernel's choice.
  auto cache = redis_cache("redis://:hidden-pw@127.0.0.1:1/0");
  run_sync(cache->connect());  // creates the client only
  try {
    run_sync(cache->ping());
    FAIL() << "ping of an unreachable server answered";
  } catch (const RedisError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("127.0.0.1:1"), std::string::npos) << message;
    EXPECT_EQ(message.find("hidden-pw"), std::string::npos) << message;
  }
}

TEST(RedisTargetParse, ReadsHostPortCredentialsAndDatabase) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::optional<std::string> user, password;
    int database;
  };
  const Case cases[] = {
      {"redis://localhost:6379", "localhost", 6379, std::nullopt, std::nullopt, 0},
      {"redis://cache.internal", "cache.internal", 6379, std::nullopt, std::nullopt, 0},
      {"redis://:p%40ss@10.0.0.5:6380/2", "10.0.0.5", 6380, std::nullopt, "p@ss", 2},
      {"redis://app:pw@[::1]:7000/15", "::1", 7000, "app", "pw", 15},
      {"redis://h/", "h", 6379, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = RedisTarget::parse(c.url);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.username, c.user);
    EXPECT_EQ(t.password, c.password);
    EXPECT_EQ(t.database, c.database);
  }
}

TEST(RedisTargetParse, RefusesOtherSchemesAndBadNumbersWithoutTheSecret) {
  const std::pair<std::string, std::string> cases[] = {
      {"rediss://:pw-secret@h:6380/0", "(rediss://) is not supported"},
      {"http://:pw-secret@h:6379", "must be redis://"},
      {"redis://:pw-secret@h:6379/x", "database 'x'"},
      {"redis://:pw-secret@h:6379/-1", "database '-1'"},
      {"not a url pw-secret", "does not parse"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    try {
      RedisTarget::parse(url);
      FAIL() << "accepted";
    } catch (const RedisError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(expected), std::string::npos) << message;
      EXPECT_EQ(message.find("pw-secret"), std::string::npos) << message;
    }
  }
  // The connect of a cache checks its URL.
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->redis_url = "rediss://h:6380";
  RedisMemoryCache cache(settings);
  EXPECT_THROW(run_sync(cache.connect()), RedisError);
}

}  // namespace
}  // namespace mnera
