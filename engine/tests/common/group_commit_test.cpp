#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/db.h"
#include "support/process.h"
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

// A group of lazy writes alone commits with synchronous NORMAL and flushes nothing. On a WAL
// file a group with a durable write commits with NORMAL as well and its WAL file is flushed
// before that caller resumes; on a file with a rollback journal it commits with FULL. The
// connection is back at FULL after each.
TEST(DbWorker, OnlyAnAllLazyGroupSkipsTheDiskWait) {
  auto synchronous = [](Db& db) {
    auto st = db.prepare("PRAGMA synchronous");
    st.step();
    auto level = st.int64(0);
    st.reset();
    return level;
  };
  const std::int64_t FULL = 2, NORMAL = 1;

  struct Case {
    bool wal;
    std::vector<Durability> group;
    std::int64_t seen;
    int flushes;
  };
  for (const Case& c :
       {Case{true, {Durability::lazy, Durability::lazy}, NORMAL, 0},
        Case{true, {Durability::lazy, Durability::full}, NORMAL, 1}, Case{true, {Durability::lazy}, NORMAL, 0},
        Case{false, {Durability::lazy, Durability::full}, FULL, 0}, Case{false, {Durability::lazy}, NORMAL, 0}}) {
    SCOPED_TRACE(testing::Message() << "wal " << c.wal << ", group of " << c.group.size());
    test::TempDir dir;
    std::string path = dir.file("l.db");
    DbWorker worker([path, wal = c.wal] { return std::make_unique<Db>(path, wal); });
    std::vector<std::string> flushed;
    worker.set_wal_flush([&](const std::string& wal_path) { flushed.push_back(wal_path); });
    worker.run_sync([&](Db& db) { db.exec("CREATE TABLE t (v TEXT)"); });
    ASSERT_EQ(worker.run_sync(synchronous), FULL);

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
    EXPECT_EQ(flushed, std::vector<std::string>(static_cast<std::size_t>(c.flushes), path + "-wal"));
  }
}

Task<void> counted_write(DbWorker& worker, std::function<void(Db&)> job, std::atomic<int>& resumed) {
  co_await worker.run_grouped(std::move(job));
  ++resumed;
}

// A durable write on a WAL file resumes only once its WAL flush is done, while the worker goes on
// with other jobs (which already read the write); commits made while a flush runs share the next one.
TEST(DbWorker, DurableWritesWaitForOneSharedWalFlushWhileTheWorkerGoesOn) {
  test::TempDir dir;
  std::string path = dir.file("f.db");
  DbWorker worker([path] { return std::make_unique<Db>(path); });
  std::mutex mutex;
  int flushes = 0;
  std::promise<void> first_entered, release_first;
  auto release_future = release_first.get_future();
  worker.set_wal_flush([&](const std::string&) {
    int n;
    {
      std::lock_guard lock(mutex);
      n = ++flushes;
    }
    if (n == 1) {
      first_entered.set_value();
      release_future.wait();
    }
  });
  worker.run_sync([&](Db& db) { db.exec("CREATE TABLE t (v TEXT UNIQUE)"); });
  auto rows = [&] {
    return worker.run_sync([](Db& db) {
      auto st = db.prepare("SELECT count(*) FROM t");
      st.step();
      auto n = st.int64(0);
      st.reset();
      return n;
    });
  };

  asio::io_context io;
  std::atomic<int> resumed{0};
  // The event loop of the writers, stopped (once every write has resumed) however the test ends.
  struct Loop {
    asio::io_context& io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
      work.reset();
      thread.join();
    }
  } loop{io};
  auto write = [&](std::string v) {
    std::function<void(Db&)> job = [v](Db& db) { db.run("INSERT INTO t (v) VALUES (?)", v); };
    asio::co_spawn(io, counted_write(worker, std::move(job), resumed), asio::detached);
  };

  write("a");
  ASSERT_EQ(first_entered.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The first flush is held: the worker still answers, sees the row, and takes two more writes.
  EXPECT_EQ(rows(), 1);
  write("b");
  write("c");
  EXPECT_TRUE(test::wait_until([&] { return rows() == 3; }, std::chrono::seconds(120)));
  EXPECT_EQ(resumed.load(), 0);

  release_first.set_value();
  EXPECT_TRUE(test::wait_until([&] { return resumed.load() == 3; }, std::chrono::seconds(120)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(flushes, 2);
}

// The worker hands a committed durable write straight to the flush thread: the flush starts, and
// a failed flush reaches the caller, while the caller's event loop is held up by other work.
TEST(DbWorker, TheFlushStartsWithoutATripThroughTheCallersLoop) {
  struct Case {
    bool flush_fails;
    const char* outcome;
  };
  for (const Case& c : {Case{false, "ok"}, Case{true, "disk gone"}}) {
    SCOPED_TRACE(c.outcome);
    test::TempDir dir;
    std::string path = dir.file("h.db");
    DbWorker worker([path] { return std::make_unique<Db>(path); });
    std::promise<void> flush_entered;
    worker.set_wal_flush([&](const std::string&) {
      flush_entered.set_value();
      if (c.flush_fails) throw std::runtime_error("disk gone");
    });
    worker.run_sync([](Db& db) { db.exec("CREATE TABLE t (v TEXT UNIQUE)"); });

    asio::io_context io;
    std::optional<std::string> outcome;
    asio::co_spawn(io, grouped_insert(worker, "a", outcome), asio::detached);
    // Runs after the write has gone to the worker, and holds the loop until the flush has begun.
    std::promise<void> release;
    asio::post(io, [&] { release.get_future().wait(); });
    std::thread loop([&] { io.run(); });
    const bool entered = flush_entered.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    release.set_value();
    loop.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(outcome, std::optional<std::string>(c.outcome));
  }
}

std::uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Commits `n` rows of one page each, one commit per row.
void write_pages(DbWorker& worker, int n) {
  worker.run_sync([n](Db& db) {
    const std::string page(4000, 'p');
    for (int i = 0; i < n; ++i) db.run("INSERT INTO t (v) VALUES (?)", page);
  });
}

// Once the WAL file passes the mark, a thread beside the worker copies it back into the database
// while the worker goes on committing; the worker copies it itself only past the bound.
TEST(DbWorker, TheWalFileIsCopiedBackBesideTheWorkerUpToABound) {
  test::TempDir dir;
  std::string path = dir.file("c.db");
  DbWorker worker([path] { return std::make_unique<Db>(path); });
  std::mutex mutex;
  std::vector<std::string> asked;
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  worker.set_checkpoint([&](const std::string& db_path) {
    bool first;
    {
      std::lock_guard lock(mutex);
      first = asked.empty();
      asked.push_back(db_path);
    }
    if (first) {
      entered.set_value();
      release_future.wait();
    }
  });
  // Off: thousands of commits, each on its own, with no need to reach the disk.
  worker.run_sync([](Db& db) { db.exec("PRAGMA synchronous=OFF; CREATE TABLE t (v TEXT)"); });
  const auto empty_size = file_size(path);

  write_pages(worker, DbWorker::CHECKPOINT_FRAMES);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The checkpoint is held: the worker commits on, asks for no second one meanwhile, and copies
  // nothing back itself below the bound.
  write_pages(worker, DbWorker::CHECKPOINT_FRAMES);
  EXPECT_EQ(file_size(path), empty_size);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{path});
  }
  write_pages(worker, DbWorker::CHECKPOINT_FRAMES_MAX - 2 * DbWorker::CHECKPOINT_FRAMES);
  EXPECT_GT(file_size(path), empty_size + 4000u * DbWorker::CHECKPOINT_FRAMES_MAX / 2);
  release.set_value();
  worker.close();
}

// Without a stand-in, the checkpoint thread copies the WAL file into the database itself.
TEST(DbWorker, TheCheckpointThreadCopiesTheWalFileBack) {
  test::TempDir dir;
  std::string path = dir.file("d.db");
  DbWorker worker([path] { return std::make_unique<Db>(path); });
  // Off: thousands of commits, each on its own, with no need to reach the disk.
  worker.run_sync([](Db& db) { db.exec("PRAGMA synchronous=OFF; CREATE TABLE t (v TEXT)"); });
  const auto empty_size = file_size(path);
  // One commit at a time until one asks for a copy: nothing writes while the copy runs, so it takes
  // in every frame, whenever its thread gets to it.
  while (worker.checkpoints_asked() == 0) write_pages(worker, 1);
  ASSERT_TRUE(test::wait_until([&] { return worker.checkpoints_run() == 1; }, std::chrono::seconds(120)));
  // Every page of the database is now in its file, the WAL file no longer needed to read it.
  const auto database_size = worker.run_sync([](Db& db) {
    auto pages = db.prepare("PRAGMA page_count");
    pages.step();
    auto page_size = db.prepare("PRAGMA page_size");
    page_size.step();
    return static_cast<std::uintmax_t>(pages.int64(0) * page_size.int64(0));
  });
  EXPECT_GT(database_size, empty_size + 4000u * DbWorker::CHECKPOINT_FRAMES / 4);
  EXPECT_EQ(file_size(path), database_size);
}

}  // namespace
}  // namespace mnera
