#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/db.h"
#include "support/test_support.h"

namespace mnera {
namespace {

TEST(DbWorker, RunsJobsOnItsThreadAndReopensAfterClose) {
  test::TempDir dir;
  std::string path = dir.file("t.db");
  DbWorker worker([path] { return std::make_unique<Db>(path); });
  auto caller = std::this_thread::get_id();
  auto [tid, count] = test::run_sync([&]() -> Task<std::pair<std::thread::id, std::int64_t>> {
    co_return co_await worker.run([](Db& db) {
      db.exec("CREATE TABLE t(x TEXT)");
      db.run("INSERT INTO t VALUES (?)", std::string("a"));
      auto st = db.prepare("SELECT count(*) FROM t");
      st.step();
      return std::make_pair(std::this_thread::get_id(), st.int64(0));
    });
  }());
  EXPECT_NE(tid, caller);
  EXPECT_EQ(count, 1);
  worker.close();
  EXPECT_FALSE(worker.is_open());
  auto mode = worker.run_sync([](Db& db) {
    auto st = db.prepare("PRAGMA journal_mode");
    st.step();
    return st.text(0);
  });
  EXPECT_EQ(mode, "wal");
  EXPECT_TRUE(worker.is_open());
}

TEST(Db, TransactionRollsBackOnErrorAndJobErrorsReachTheCaller) {
  test::TempDir dir;
  std::string path = dir.file("t.db");
  DbWorker worker([path] { return std::make_unique<Db>(path); });
  worker.run_sync([](Db& db) { db.exec("CREATE TABLE t(x TEXT UNIQUE)"); });
  auto insert_twice = [&]() -> Task<void> {
    co_await worker.run([](Db& db) {
      db.transaction([&] {
        db.run("INSERT INTO t VALUES ('a')");
        db.run("INSERT INTO t VALUES ('a')");
      });
    });
  };
  try {
    test::run_sync(insert_twice());
    FAIL() << "expected a unique violation";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_unique_violation());
  }
  auto n = worker.run_sync([](Db& db) {
    auto st = db.prepare("SELECT count(*) FROM t");
    st.step();
    return st.int64(0);
  });
  EXPECT_EQ(n, 0);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Db, FailedOpensLeaveNoDescriptorBehind) {
  test::TempDir dir;
  std::string garbage = dir.file("garbage.db");
  {
    std::ofstream out(garbage, std::ios::binary);
    for (int i = 0; i < 512; ++i) out << "this is not a database file ";
  }
  std::string readonly = dir.file("readonly.db");
  {
    Db db(readonly, /*wal=*/false);
    db.exec("CREATE TABLE t(x)");
  }
  struct Case {
    std::string path;
    int flags;
  };
  const Case cases[] = {
      {garbage, 0},
      // Switching a read-only connection to WAL fails after the file is open.
      {readonly, SQLITE_OPEN_READONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THROW(Db(c.path, true, c.flags), DbError);
    std::size_t before = open_descriptors();
    for (int i = 0; i < 20; ++i) EXPECT_THROW(Db(c.path, true, c.flags), DbError);
    EXPECT_EQ(open_descriptors(), before);
  }
}

// Statements are kept for reuse: a reused one starts with no bindings and no read snapshot, the same
// text can be in use twice at once, and texts built per call do not pile up.
TEST(Db, KeptStatementsBehaveAsFreshOnes) {
  test::TempDir dir;
  std::string path = dir.file("t.db");
  Db db(path);
  db.exec("CREATE TABLE t(x INTEGER)");
  for (int i = 1; i <= 3; ++i) db.run("INSERT INTO t VALUES (?)", i);

  {
    auto st = db.prepare("SELECT ?1");
    st.bind(1, 5);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 5);
  }
  {
    auto st = db.prepare("SELECT ?1");
    ASSERT_TRUE(st.step());
    EXPECT_TRUE(st.is_null(0)) << "a kept statement came back with its old binding";
  }

  // The same text nested inside its own loop: two statements, each with its own cursor.
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  auto outer = db.prepare("SELECT x FROM t ORDER BY x");
  while (outer.step()) {
    auto inner = db.prepare("SELECT x FROM t ORDER BY x");
    while (inner.step()) pairs.emplace_back(outer.int64(0), inner.int64(0));
  }
  EXPECT_EQ(pairs.size(), 9u);

  // A statement dropped halfway through its rows holds no read snapshot afterwards: another
  // connection's write is seen, and a full checkpoint is not held back.
  {
    auto st = db.prepare("SELECT x FROM t");
    ASSERT_TRUE(st.step());
  }
  Db other(path);
  other.run("INSERT INTO t VALUES (4)");
  {
    auto st = db.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 4);
  }
  {
    auto st = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 0) << "the checkpoint was blocked by a reader";
  }

  // A kept statement follows a change of the table it reads.
  db.exec("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'new'");
  {
    auto st = db.prepare("SELECT * FROM t ORDER BY x LIMIT 1");
    ASSERT_TRUE(st.step());
    ASSERT_EQ(st.column_count(), 2);
    EXPECT_EQ(st.text(1), "new");
  }

  for (int i = 0; i < 1000; ++i) db.run("SELECT " + std::to_string(i));
  EXPECT_LE(db.kept_statements(), 130u);
  // A script of several statements runs whole.
  db.exec("INSERT INTO t(x) VALUES (10); INSERT INTO t(x) VALUES (11);");
  auto st = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 6);
}

TEST(Db, CommitsAreFullySynchronous) {
  test::TempDir dir;
  Db db(dir.file("t.db"));
  auto st = db.prepare("PRAGMA synchronous");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 2);  // FULL
}

}  // namespace
}  // namespace mnera
