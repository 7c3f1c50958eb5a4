// The session lease store on a hand-driven clock: lifetimes, ending and reviving, quiet periods,
// pruning, and project folders that are spelled differently.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/time_iso.h"
#include "sessions/session_leases.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  Instant now = parse_iso("2026-03-01T10:00:00Z");
  SessionLeaseStore::Clock fn() {
    return [this] { return now; };
  }
  void advance(std::chrono::microseconds by) { now += by; }
};

class SessionLeaseStoreTest : public ::testing::Test {
 protected:
  FakeClock clock;
  TempDir dir;
  std::string project = dir.file("project");
  SessionLeaseStore store{SESSION_LEASE_DEFAULT_TTL_SECONDS, SESSION_LEASE_ENDED_RETENTION_SECONDS, clock.fn()};
};

TEST_F(SessionLeaseStoreTest, NewLeaseCarriesTimesWithOffsetAndRunsForItsLifetime) {
  auto lease = store.upsert(project, "s1", "claude", 30);
  EXPECT_EQ(lease.project, normalize_project_path(project));
  EXPECT_EQ(lease.started_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(lease.last_heartbeat_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(lease.expires_at, "2026-03-01T10:00:30+00:00");
  EXPECT_FALSE(lease.ended_at);

  auto payload = lease.to_payload(clock.now);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "session_id", "agent_type", "started_at", "last_heartbeat_at",
                                            "expires_at", "ended_at", "active"}));
  EXPECT_TRUE(payload["ended_at"].is_null());
  EXPECT_EQ(payload["active"], true);

  clock.advance(29s);
  EXPECT_EQ(store.active_for_project(project).size(), 1u);
  clock.advance(1s);  // expiry is not after now any more
  EXPECT_TRUE(store.active_for_project(project).empty());
}

TEST_F(SessionLeaseStoreTest, FractionOfSecondsIsWrittenWhenNotZero) {
  clock.advance(120ms);
  auto lease = store.upsert(project, "s1");
  EXPECT_EQ(lease.started_at, "2026-03-01T10:00:00.120000+00:00");
}

TEST_F(SessionLeaseStoreTest, MissingOrZeroLifetimeTakesTheDefault) {
  for (std::optional<std::int64_t> ttl : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
    auto lease = store.upsert(project, "s-default", "codex", ttl);
    EXPECT_EQ(lease.expires_at, "2026-03-01T10:05:00+00:00");
  }
  SessionLeaseStore short_store(60, 86400, clock.fn());
  EXPECT_EQ(short_store.upsert(project, "s").expires_at, "2026-03-01T10:01:00+00:00");
}

TEST_F(SessionLeaseStoreTest, LapsedLeaseCountsAsRecentlyEndedAtItsExpiry) {
  store.upsert(project, "s1", "codex", 30);
  clock.advance(100s);
  EXPECT_TRUE(store.active_for_project(project).empty());
  auto ended = store.recently_ended_for_project(project, 120);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].ended_at, "2026-03-01T10:00:30+00:00");
  EXPECT_EQ(ended[0].to_payload(clock.now)["active"], false);
  // The window reaches back 60 s, to 10:00:40: the lease ended before that.
  EXPECT_TRUE(store.recently_ended_for_project(project, 60).empty());
  EXPECT_TRUE(store.recently_ended_for_project(project, 0).empty());
  EXPECT_TRUE(store.recently_ended_for_project(project, -5).empty());
  // The window's edge is inclusive.
  EXPECT_EQ(store.recently_ended_for_project(project, 70).size(), 1u);
}

TEST_F(SessionLeaseStoreTest, EndingAMissingLeaseGivesNothing) {
  EXPECT_FALSE(store.end(project, "nobody"));
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(SessionLeaseStoreTest, EndThenLeaseAgainKeepsTheFirstStart) {
  store.upsert(project, "s1", "codex", 60);
  clock.advance(10s);
  auto ended = store.end(project, "s1");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ended_at, "2026-03-01T10:00:10+00:00");
  EXPECT_EQ(ended->expires_at, "2026-03-01T10:00:10+00:00");
  EXPECT_FALSE(ended->active(clock.now));
  EXPECT_EQ(store.size(), 1u);  // ended leases stay listed

  clock.advance(10s);
  auto revived = store.upsert(project, "s1", "codex", 60);
  EXPECT_EQ(revived.started_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(revived.last_heartbeat_at, "2026-03-01T10:00:20+00:00");
  EXPECT_FALSE(revived.ended_at);
  EXPECT_TRUE(revived.active(clock.now));
}

TEST_F(SessionLeaseStoreTest, HeartbeatWithEmptyAgentTypeKeepsTheExistingType) {
  store.upsert(project, "s1", "claude", 60);
  clock.advance(30s);
  auto renewed = store.heartbeat(project, "s1", "", 60);
  EXPECT_EQ(renewed.agent_type, "claude");
  EXPECT_EQ(renewed.expires_at, "2026-03-01T10:01:30+00:00");
  EXPECT_EQ(store.heartbeat(project, "s1", "gemini", 60).agent_type, "gemini");
  // A new key takes the empty type as given.
  EXPECT_EQ(store.heartbeat(project, "s2", "", 60).agent_type, "");
}

TEST_F(SessionLeaseStoreTest, LeaseEndedMoreThanADayAgoDisappearsAtTheNextQuery) {
  store.upsert(project, "old", "codex", 60);
  store.end(project, "old");
  clock.advance(1h);
  store.upsert(project, "new", "codex", 86400);
  clock.advance(23h);  // "old" ended 24 h ago: kept while not before the limit
  store.prune_expired();
  EXPECT_EQ(store.size(), 2u);
  clock.advance(1s);
  EXPECT_EQ(store.active_for_project(project).size(), 1u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.recently_ended_for_project(project, 86400 * 2).empty());
}

TEST_F(SessionLeaseStoreTest, LeaseThatLapsedMoreThanADayAgoIsRemovedByTheFirstPrune) {
  store.upsert(project, "lapsed", "codex", 30);
  store.upsert(project, "lapsed-recently", "codex", 86400);
  clock.advance(24h + 31s);  // "lapsed" ended at 10:00:30 the day before, just over 24 h ago
  store.prune_expired();
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store.recently_ended_for_project(project, 86400)[0].session_id, "lapsed-recently");
}

TEST_F(SessionLeaseStoreTest, TakingRenewingAndEndingDoNotPrune) {
  store.upsert(project, "s1", "codex", 30);
  store.end(project, "s1");
  clock.advance(48h);
  store.upsert(project, "s2", "codex", 30);
  store.end(project, "s2");
  EXPECT_EQ(store.size(), 2u);
}

TEST_F(SessionLeaseStoreTest, QueriesKeepFirstInsertionOrderAndSeparateProjects) {
  std::string other = dir.file("other");
  store.upsert(project, "b", "codex", 60);
  store.upsert(other, "x", "codex", 60);
  store.upsert(project, "a", "codex", 60);
  store.upsert(project, "b", "codex", 120);  // renewal keeps b's place
  auto active = store.active_for_project(project);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].session_id, "b");
  EXPECT_EQ(active[1].session_id, "a");
  ASSERT_EQ(store.active_for_project(other).size(), 1u);
}

TEST(ProjectNormalisation, SpellingsOfOneFolderMeet) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  fs::create_directories(home.path() / "work" / "x");
  fs::create_directory_symlink(home.path() / "work" / "x", home.path() / "link");
  const std::string canonical = fs::canonical(home.path() / "work" / "x").string();

  struct Case {
    std::string spelling;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"~/work/x", canonical},
      {canonical, canonical},
      {canonical + "/", canonical},
      {home.path().string() + "/work/./y/../x", canonical},
      {home.path().string() + "/link", canonical},
      {"~/link/", canonical},
      // Missing parts are kept lexically normalised behind the part that exists.
      {"~/work/x/missing/../later/", canonical + "/later"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_project_path(c.spelling), c.expected) << c.spelling;

  // A relative path is taken from the working directory.
  auto old_cwd = fs::current_path();
  fs::current_path(home.path() / "work");
  EXPECT_EQ(normalize_project_path("x"), canonical);
  EXPECT_EQ(normalize_project_path("./x/"), canonical);
  fs::current_path(old_cwd);

  EXPECT_EQ(normalize_project_path("/"), "/");
  // Any text is accepted.
  EXPECT_FALSE(normalize_project_path(std::string("a\0b", 3)).empty());
}

TEST(ProjectNormalisation, HomeSpellingAndAbsolutePathNameOneLease) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  fs::create_directories(home.path() / "work" / "x");
  FakeClock clock;
  SessionLeaseStore store(300, 86400, clock.fn());
  store.upsert("~/work/x", "s1", "codex", 60);
  store.upsert((home.path() / "work" / "x").string(), "s1", "codex", 60);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.active_for_project("~/work/x/").size(), 1u);
  ASSERT_TRUE(store.end((home.path() / "work" / "x").string(), "s1"));
}

}  // namespace
}  // namespace mnera::test
