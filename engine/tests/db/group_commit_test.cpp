#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/db.h"
#include "support/test_support.h"

namespace mnera {
namespace {

int count_commits(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;  // let the commit go on
}

// Inserts `v` through a grouped write (with `after` as its after-commit step); `outcome` becomes
// "ok", "unique" or the error's text.
Task<void> grouped_insert(DbWorker& worker, std::string v, std::optional<std::string>& outcome,
                          std::function<void()> after = {}) {
  try {
    auto job = [v = std::move(v)](Db& db) { db.run("INSERT INTO t (v) VALUES (?)", v); };
    co_await worker.run_grouped(std::move(job), std::move(after));
    outcome = "ok";
  } catch (const DbError& e) {
    outcome = e.is_unique_violation() ? "unique" : e.what();
  } catch (const std::exception& e) {
    outcome = e.what();
  }
}

// Holds `worker` busy from construction (returning once it is held) until release(), so that
// writes queued meanwhile form one group.
class HeldWorker {
 public:
  explicit HeldWorker(DbWorker& worker) {
    std::promise<void> holding;
    held_ = std::async(std::launch::async, [&worker, &holding, this] {
      worker.run_sync([&](Db&) {
        holding.set_value();
        release_.get_future().wait();
      });
    });
    holding.get_future().wait();
  }
  void release() {
    release_.set_value();
    held_.get();
  }

 private:
  std::promise<void> release_;
  std::future<void> held_;
};

Task<void> grouped_write(DbWorker& worker, std::function<void(Db&)> job, Durability durability) {
  co_await worker.run_grouped(std::move(job), {}, durability);
}

// Writes queued behind a busy worker share one commit; a failing write is undone alone and only
// its caller sees the error; nobody resumes before the commit.
TEST(DbWorker, QueuedGroupedWritesShareOneCommitAndFailAlone) {
  test::TempDir dir;
  std::string path = dir.file("g.db");
  DbWorker worker([path] { return std::make_unique<Db>(path); });
  int commits = 0;
  worker.run_sync([&](Db& db) {
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
    sqlite3_commit_hook(db.handle(), count_commits, &commits);
  });

  // Hold the worker so that every write below queues.
  HeldWorker held(worker);

  asio::io_context io;
  const std::vector<std::string> values = {"a", "b", "dup", "c", "dup"};
  std::vector<std::optional<std::string>> outcomes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    asio::co_spawn(io, grouped_insert(worker, values[i], outcomes[i]), asio::detached);
  }
  // Every write reaches the queue while the worker is held; none resumes.
  io.poll();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), std::nullopt), 5);
  const int before = commits;
  held.release();
  io.restart();
  io.run();

  EXPECT_EQ(commits - before, 1);
  EXPECT_EQ(outcomes, (std::vector<std::optional<std::string>>{"ok", "ok", "ok", "ok", "unique"}));
  auto stored = worker.run_sync([](Db& db) {
    std::vector<std::string> out;
    auto st = db.prepare("SELECT v FROM t ORDER BY id");
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
  EXPECT_EQ(stored, (std::vector<std::string>{"a", "b", "dup", "c"}));

  // A lone write commits on its own, as before.
  std::optional<std::string> alone;
  test::run_sync(grouped_insert(worker, "alone", alone));
  EXPECT_EQ(alone, "ok");
  EXPECT_EQ(commits - before, 2);
}

// The step after a grouped write runs once the group has committed (never inside it) and only for
// a write that succeeded; what the step throws reaches that caller alone.
TEST(DbWorker, AfterCommitStepsRunForCommittedWritesOnly) {
  test::TempDir dir;
  std::string path = dir.file("a.db");
  DbWorker worker([path] { return std::make_unique<Db>(path); });
  worker.run_sync([&](Db& db) { db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)"); });

  sqlite3* handle = worker.run_sync([](Db& db) { return db.handle(); });
  HeldWorker held(worker);

  struct Case {
    std::string value;
    bool after_throws;
    std::string outcome;  // as the caller sees it
    bool after_ran;
  };
  std::vector<Case> cases = {{"a", false, "ok", true},
                             {"a", false, "unique", false},
                             {"b", true, "after failed", true},
                             {"c", false, "ok", true}};
  std::vector<std::optional<std::string>> outcomes(cases.size());
  std::vector<int> ran(cases.size(), 0);
  std::vector<bool> in_transaction(cases.size(), true);
  asio::io_context io;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto after = [&, i] {
      ++ran[i];
      in_transaction[i] = sqlite3_get_autocommit(handle) == 0;
      if (cases[i].after_throws) throw std::runtime_error("after failed");
    };
    asio::co_spawn(io, grouped_insert(worker, cases[i].value, outcomes[i], after), asio::detached);
  }
  io.poll();
  held.release();
  io.restart();
  io.run();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i], cases[i].outcome);
    EXPECT_EQ(ran[i], cases[i].after_ran ? 1 : 0);
    if (cases[i].after_ran) {
      EXPECT_FALSE(in_transaction[i]);
    }
  }
}

// A group of lazy writes alone commits with synchronous NORMAL; one durable write in the group
// makes the whole commit FULL; the connection is back at FULL after either.
TEST(DbWorker, OnlyAnAllLazyGroupSkipsTheDiskWait) {
  test::TempDir dir;
  std::string path = dir.file("l.db");
  DbWorker worker([path] { return std::make_unique<Db>(path); });
  auto synchronous = [](Db& db) {
    auto st = db.prepare("PRAGMA synchronous");
    st.step();
    auto level = st.int64(0);
    st.reset();
    return level;
  };
  worker.run_sync([&](Db& db) { db.exec("CREATE TABLE t (v TEXT)"); });
  const std::int64_t FULL = 2, NORMAL = 1;
  ASSERT_EQ(worker.run_sync(synchronous), FULL);

  struct Case {
    std::vector<Durability> group;
    std::int64_t seen;
  };
  for (const Case& c : {Case{{Durability::lazy, Durability::lazy}, NORMAL},
                        Case{{Durability::lazy, Durability::full}, FULL}, Case{{Durability::lazy}, NORMAL}}) {
    HeldWorker held(worker);
    asio::io_context io;
    std::vector<std::int64_t> seen;
    for (Durability durability : c.group) {
      std::function<void(Db&)> job = [&](Db& db) {
        db.run("INSERT INTO t (v) VALUES ('x')");
        seen.push_back(synchronous(db));
      };
      asio::co_spawn(io, grouped_write(worker, std::move(job), durability), asio::detached);
    }
    io.poll();
    held.release();
    io.restart();
    io.run();
    EXPECT_EQ(seen, std::vector<std::int64_t>(c.group.size(), c.seen));
    EXPECT_EQ(worker.run_sync(synchronous), FULL);
  }
}

}  // namespace
}  // namespace mnera
