#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mnera
