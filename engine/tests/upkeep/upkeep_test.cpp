#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/db.h"
#include "support/test_support.h"
#include "upkeep/launch_backup.h"
#include "upkeep/wal_maintenance.h"

namespace fs = std::filesystem;

namespace mnera {
namespace {

void make_db(const std::string& path, int rows) {
  Db db(path);
  db.exec("CREATE TABLE IF NOT EXISTS t(x INTEGER)");
  for (int i = 0; i < rows; ++i) db.run("INSERT INTO t VALUES (?)", i);
}

std::int64_t count_rows(const std::string& path) {
  Db db(path, false);
  auto st = db.prepare("SELECT count(*) FROM t");
  st.step();
  return st.int64(0);
}

TEST(Checkpoint, TruncateEmptiesTheWalAndRejectsUnknownModes) {
  test::TempDir dir;
  auto path = dir.file("mnera.db");
  Db writer(path);
  writer.exec("CREATE TABLE t(x INTEGER)");
  for (int i = 0; i < 50; ++i) writer.run("INSERT INTO t VALUES (?)", i);
  ASSERT_GT(wal_size(path), 0);
  auto result = checkpoint(path);
  EXPECT_FALSE(result.busy);
  EXPECT_EQ(result.log_frames, 0);  // TRUNCATE reports the log as it is afterwards
  EXPECT_EQ(result.wal_bytes, 0);
  EXPECT_EQ(wal_size(path), 0);
  EXPECT_EQ(result.as_dict().dump(), R"({"busy":false,"log_frames":)" + std::to_string(result.log_frames) +
                                         R"(,"checkpointed_frames":)" + std::to_string(result.checkpointed_frames) +
                                         R"(,"wal_bytes":0})");

  for (std::string bad : {"truncate", "", "FULL; DROP TABLE t"}) {
    try {
      checkpoint(path, bad);
      ADD_FAILURE() << "accepted mode " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "unknown checkpoint mode '" + bad + "'");
    }
  }
}

TEST(Checkpoint, BusyReaderIsReportedNotThrown) {
  test::TempDir dir;
  auto path = dir.file("mnera.db");
  Db writer(path);
  writer.exec("CREATE TABLE t(x INTEGER)");
  writer.run("INSERT INTO t VALUES (1)");
  Db reader(path);
  reader.exec("BEGIN");
  auto st = reader.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st.step());  // holds a read snapshot
  writer.run("INSERT INTO t VALUES (2)");
  auto result = checkpoint(path, "TRUNCATE", 0.05);
  EXPECT_TRUE(result.busy);
  reader.exec("COMMIT");
}

TEST(Checkpoint, DatabaseNotInWalModeReportsMinusOne) {
  test::TempDir dir;
  auto path = dir.file("plain.db");
  {
    Db db(path, false);
    db.exec("CREATE TABLE t(x)");
  }
  auto result = checkpoint(path, "PASSIVE");
  EXPECT_FALSE(result.busy);
  EXPECT_EQ(result.log_frames, -1);
  EXPECT_EQ(result.checkpointed_frames, -1);
}

TEST(Checkpoint, MissingDatabaseIsNotCreated) {
  // The first periodic checkpoint may run before the stores have made the file; an empty file
  // made here would be what the launch backup copies.
  test::TempDir dir;
  auto path = dir.file("mnera.db");
  auto result = checkpoint(path);
  EXPECT_FALSE(result.busy);
  EXPECT_EQ(result.log_frames, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WalSettings, IntervalAndParentPidFromTheEnvironment) {
  struct IntervalCase {
    std::optional<std::string> raw;
    double want;
  };
  for (auto& c : std::vector<IntervalCase>{{std::nullopt, 300.0},
                                           {"  ", 300.0},
                                           {"12.5", 12.5},
                                           {"soon", 300.0},
                                           {"0", 0.0},
                                           {"-5", -5.0},
                                           {" 7 ", 7.0},
                                           {"86400", 86400.0},
                                           {"1e30", 86400.0},
                                           {"inf", 86400.0}}) {
    EnvMap env;
    if (c.raw) env[INTERVAL_ENV] = *c.raw;
    EXPECT_DOUBLE_EQ(checkpoint_interval(env), c.want) << (c.raw ? *c.raw : "<unset>");
  }
  struct PidCase {
    std::string raw;
    std::optional<long> want;
  };
  for (auto& c : std::vector<PidCase>{{"1234", 1234},
                                      {" 42 ", 42},
                                      {"", std::nullopt},
                                      {"0", std::nullopt},
                                      {"-3", std::nullopt},
                                      {"shell", std::nullopt},
                                      {"12x", std::nullopt}}) {
    EXPECT_EQ(parent_pid({{PARENT_PID_ENV, c.raw}}), c.want) << c.raw;
  }
  EXPECT_FALSE(parent_pid({}).has_value());
}

TEST(ParentWatch, RunsOnGoneOnceAfterTheParentDisappears) {
  EXPECT_TRUE(is_process_alive(getpid()));
  EXPECT_TRUE(is_process_alive(1));  // owned by root or another user: still alive
  int polls = 0, gone_calls = 0;
  test::run_sync(watch_parent(
      4242,
      [&]() -> Task<void> {
        ++gone_calls;
        co_return;
      },
      0.001,
      [&](long pid) {
        EXPECT_EQ(pid, 4242);
        return ++polls < 3;
      }));
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(gone_calls, 1);
}

std::chrono::system_clock::time_point local_day(int y, int m, int d, int hour = 12) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(LaunchBackup, NothingWithoutAFolderOrADatabase) {
  test::TempDir dir;
  auto db = dir.file("mnera.db");
  auto backups = dir.file("backups");
  make_db(db, 1);
  EXPECT_FALSE(launch_backup(db, {}).has_value());
  EXPECT_FALSE(launch_backup(db, {{BACKUP_ENV, "   "}}).has_value());
  EXPECT_FALSE(launch_backup(dir.file("missing.db"), {{BACKUP_ENV, backups}}).has_value());
  EXPECT_FALSE(fs::exists(backups));
}

TEST(LaunchBackup, CopiesOncePerDayAndKeepsTheNewestSeven) {
  test::TempDir dir;
  // A data folder whose name would mean something in a file: URI.
  fs::create_directories(dir.path() / "data?x=1#frag%20");
  auto db = (dir.path() / "data?x=1#frag%20" / "mnera.db").string();
  auto backups = dir.file("backups/auto");
  make_db(db, 10);
  fs::create_directories(backups);
  for (int day = 1; day <= 10; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "mnera-2026-01-%02d.db", day);
    std::ofstream(fs::path(backups) / name) << "old";
  }
  std::ofstream(fs::path(backups) / "mnera-latest-copy.db") << "x";
  std::ofstream(fs::path(backups) / "mnera-2026-01-05.db.partial") << "x";

  auto result = launch_backup(db, {{BACKUP_ENV, backups}}, local_day(2026, 2, 1));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->created);
  EXPECT_EQ(result->target, (fs::path(backups) / "mnera-2026-02-01.db").string());
  EXPECT_EQ(result->pruned, (std::vector<std::string>{"mnera-2026-01-04.db", "mnera-2026-01-03.db",
                                                      "mnera-2026-01-02.db", "mnera-2026-01-01.db"}));
  EXPECT_EQ(count_rows(result->target), 10);
  EXPECT_TRUE(fs::exists(fs::path(backups) / "mnera-latest-copy.db"));
  EXPECT_TRUE(fs::exists(fs::path(backups) / "mnera-2026-01-05.db.partial"));
  EXPECT_FALSE(fs::exists(result->target + ".partial"));
  struct stat st {};
  ASSERT_EQ(::stat(result->target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(list_backups(backups, "mnera").size(), 7u);

  make_db(db, 5);
  auto again = launch_backup(db, {{BACKUP_ENV, backups}}, local_day(2026, 2, 1, 23));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->target, result->target);
  EXPECT_TRUE(again->pruned.empty());
  EXPECT_EQ(count_rows(result->target), 10);  // today's copy was not rewritten
}

TEST(LaunchBackup, NewFolderIsPrivateAndAFailedCopyLeavesNothing) {
  test::TempDir dir;
  auto backups = dir.file("fresh/backups");
  auto bogus = dir.file("not-a-db");
  std::ofstream(bogus) << std::string(4096, 'z');
  EXPECT_ANY_THROW(daily_backup(bogus, "mnera", backups, 7, local_day(2026, 3, 1)));
  struct stat st {};
  ASSERT_EQ(::stat(backups.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(backups));
}

}  // namespace
}  // namespace mnera
