// Projects (resolution, look-up, upsert, export walk), agent heartbeats and memory shares.
#include <chrono>
#include <latch>
#include <thread>

#include "common/time_iso.h"
#include "store/store_fixture.h"

namespace mnera::test {
namespace {

TEST_F(StoreTest, ResolveProjectId) {
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto ref = run(store.resolve_project_id(none));
    EXPECT_EQ(ref.id, DEFAULT_PROJECT_ID);
    EXPECT_EQ(ref.name, "default");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);

  auto alpha = run(store.resolve_project_id("alpha"));
  EXPECT_TRUE(is_uuid(alpha.id));
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(run(store.resolve_project_id("alpha")).id, alpha.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);

  for (const char* other : {"Alpha", "alpha ", "default"}) {
    SCOPED_TRACE(other);
    auto ref = run(store.resolve_project_id(other));
    EXPECT_NE(ref.id, alpha.id);
    EXPECT_NE(ref.id, DEFAULT_PROJECT_ID);
    EXPECT_EQ(ref.name, other);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 4);
  EXPECT_EQ(alpha.to_json().dump(), R"({"id":")" + alpha.id + R"(","name":"alpha"})");
}

TEST_F(StoreTest, ProjectsResolvedConcurrentlyFromTwoConnectionsGiveOneRow) {
  SqliteMemoryStore other(path);
  run(store.connect());
  run(other.connect());
  constexpr int kNames = 20;
  constexpr int kThreadsPerStore = 3;
  std::vector<std::vector<std::string>> seen(2 * kThreadsPerStore, std::vector<std::string>(kNames));
  std::latch start(2 * kThreadsPerStore);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerStore; ++t) {
    threads.emplace_back([&, t] {
      SqliteMemoryStore& s = t % 2 ? other : store;
      start.arrive_and_wait();
      for (int n = 0; n < kNames; ++n) seen[t][n] = run_sync(s.resolve_project_id("name-" + std::to_string(n))).id;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), kNames);
  for (int t = 1; t < 2 * kThreadsPerStore; ++t) EXPECT_EQ(seen[t], seen[0]);
}

TEST_F(StoreTest, GetAndUpsertProject) {
  auto alpha = run(store.resolve_project_id("alpha"));
  auto by_id = run(store.get_project(alpha.id));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->name, "alpha");
  EXPECT_FALSE(by_id->path);
  ASSERT_TRUE(by_id->created_at);
  EXPECT_EQ(by_id->created_at->back(), 'Z');
  EXPECT_EQ(run(store.get_project("alpha"))->id, alpha.id);
  EXPECT_FALSE(run(store.get_project(std::string(DEFAULT_PROJECT_ID))));
  EXPECT_FALSE(run(store.get_project("nothing")));

  run(store.upsert_project({.id = "p-imported", .name = "imported", .path = "/src/x", .created_at = "1999-01-01"}));
  auto created = text_of("SELECT created_at FROM projects WHERE id = ?", "p-imported");
  EXPECT_NE(created.substr(0, 4), "1999");  // the argument's created_at is not used
  run(store.upsert_project({.id = "p-imported", .name = "renamed", .path = std::nullopt}));
  auto renamed = run(store.get_project("p-imported"));
  EXPECT_EQ(renamed->name, "renamed");
  EXPECT_FALSE(renamed->path);
  EXPECT_EQ(text_of("SELECT created_at FROM projects WHERE id = ?", "p-imported"), created);
  // An id is found before a name: a project named like another's id is not returned for it.
  run(store.upsert_project({.id = "p-other", .name = "p-imported"}));
  EXPECT_EQ(run(store.get_project("p-imported"))->id, "p-imported");
}

TEST_F(StoreTest, IterProjectsOldestFirstWithFilter) {
  run(store.connect());
  auto db = raw();
  db->exec(
      "INSERT INTO projects (id, name, path, created_at) VALUES "
      "('c', 'third', NULL, '2026-03-03T00:00:00.000000'), ('a', 'first', '/a', '2026-03-01T00:00:00.000000'), "
      "('b', 'second', NULL, '2026-03-02T00:00:00.000000'), ('e', 'empty', NULL, '')");
  auto walk = [&](ExportScope scope) {
    auto seq = store.iter_projects(std::move(scope));
    std::vector<ProjectRecord> out;
    while (auto p = run(seq->next())) out.push_back(*p);
    return out;
  };
  auto all = walk({});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, "e");
  EXPECT_FALSE(all[0].created_at);
  EXPECT_EQ(all[1].to_json().dump(), R"({"id":"a","name":"first","path":"/a","created_at":"2026-03-01T00:00:00Z"})");
  EXPECT_EQ(all[3].id, "c");
  auto some = walk({.project_filter = std::vector<std::string>{"c", "b", "zz"}});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].id, "b");
  EXPECT_EQ(some[1].id, "c");
}

TEST_F(StoreTest, AgentHeartbeatsAndActiveList) {
  run(store.upsert_agent({.id = "claude-code", .agent_type = "cli", .display_name = "Claude"}));
  run(store.upsert_agent({.id = "claude-code", .agent_type = "ide", .display_name = "Claude Code"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), 1);
  auto agents = run(store.list_active_agents());
  ASSERT_EQ(agents.size(), 1u);
  const auto& a = agents[0];
  EXPECT_EQ(a.id, uuid5_dns("claude-code"));
  EXPECT_EQ(a.agent_type, "ide");
  EXPECT_EQ(a.display_name, "Claude Code");
  EXPECT_EQ(a.status, "active");
  EXPECT_EQ(a.last_seen_at, a.registered_at);
  EXPECT_EQ(a.registered_at.back(), 'Z');
  EXPECT_EQ(a.to_json()["project_id"], nullptr);
  EXPECT_EQ(count("SELECT session_count + memory_count FROM agents"), 0);

  auto ago = [](int minutes) { return format_stored(now_utc() - std::chrono::minutes(minutes)); };
  auto db = raw();
  db->run("UPDATE agents SET last_seen = ?", ago(1));
  db->run("INSERT INTO agents (id, agent_type, display_name, last_seen) VALUES ('at15', 't', 'd', ?)", ago(15));
  db->run("INSERT INTO agents (id, agent_type, display_name, last_seen) VALUES ('at14', 't', 'd', ?)", ago(14));
  auto active = run(store.list_active_agents());
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].id, uuid5_dns("claude-code"));  // newest first
  EXPECT_EQ(active[1].id, "at14");
  EXPECT_EQ(run(store.get_mnera_stats()).agent_count, 2);
}

TEST_F(StoreTest, SharesArePendingUntilAcknowledged) {
  insert({.id = "m1"});
  insert({.id = "m2", .archived = true});
  insert({.id = "gone"});
  run(store.create_memory_shares("m1", "alice", {"bob", "carol", "bob"}));
  run(store.create_memory_shares("m2", "alice", {"bob"}));
  run(store.create_memory_shares("gone", "alice", {"bob"}));
  run(store.create_memory_shares("m1", "alice", {}));
  run(store.delete_memories({"gone"}));

  auto pending = run(store.fetch_pending_shares("bob"));
  std::vector<std::string> memories;
  for (const auto& p : pending) memories.push_back(p.memory.id);
  EXPECT_EQ(memories, (std::vector<std::string>{"m1", "m1", "m2"}));  // oldest first, archived included
  EXPECT_TRUE(pending[2].memory.is_archived);
  EXPECT_TRUE(run(store.fetch_pending_shares("Bob")).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_shares"), 5);

  std::vector<std::string> share_ids;
  for (const auto& p : pending) share_ids.push_back(p.share_id);
  run(store.acknowledge_shares(share_ids));
  run(store.acknowledge_shares({}));
  EXPECT_TRUE(run(store.fetch_pending_shares("bob")).empty());
  EXPECT_EQ(run(store.fetch_pending_shares("carol")).size(), 1u);
  // The share of the deleted memory was never fetched, so it stays pending.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_shares WHERE acknowledged_at IS NULL"), 2);
}

}  // namespace
}  // namespace mnera::test
