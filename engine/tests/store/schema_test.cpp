// The database file, its schema and connection settings, and the stored time forms.
#include <filesystem>
#include <set>

#include "common/time_iso.h"
#include "common/validation.h"
#include "store/store_fixture.h"

namespace mnera::test {
namespace {

// Returns the names of every schema object of the given type, leaving out SQLite's own internal
// objects, as a set so the comparison below ignores creation order.
std::set<std::string> names_of(Db& db, const char* type) {
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
  st.bind(1, type);
  std::set<std::string> names;
  while (st.step()) names.insert(st.text(0));
  return names;
}

// A constructed store must not touch the file. The first operation creates the file and the whole
// schema, and a second store opened on the same path must keep the rows already written.
TEST_F(StoreTest, FirstOperationCreatesEveryTableAndIndexAndSecondStartKeepsRows) {
  EXPECT_FALSE(std::filesystem::exists(path)) << "construction must not touch the database";
  run(store.connect());
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    // A separate connection to the same file, outside the store. The braces end its lifetime
    // before the store's own checks run.
    auto db = raw();
    // An exact set comparison: adding or dropping a table fails this test until the list is
    // updated, so schema changes must be mirrored here.
    EXPECT_EQ(names_of(*db, "table"),
              (std::set<std::string>{"projects", "memories", "semantic_cache", "cache_metrics", "audit_runs", "agents",
                                     "memory_shares", "context_artifacts", "expansion_metrics", "artifact_sources"}));
    // The same exact check for indexes, including the uniqueness index on content_hash that the
    // insert test relies on.
    EXPECT_EQ(names_of(*db, "index"),
              (std::set<std::string>{"memories_content_hash_idx", "memories_project_id_idx", "memories_memory_type_idx",
                                     "memories_is_archived_idx", "cache_query_hash_idx", "cache_expires_at_idx",
                                     "cache_model_idx", "audit_runs_scope_idx", "audit_runs_project_id_idx",
                                     "audit_runs_run_at_idx", "idx_memory_shares_target",
                                     "context_artifacts_project_digest_idx", "idx_artifact_sources_artifact_id"}));
  }
  // The store's own connection (a fresh raw() connection would set WAL itself): WAL, and full
  // synchronous commits so that an acknowledged write survives a power loss.
  std::string journal_mode;
  // Starts at -1, so a read that never happens cannot pass by chance as 2.
  std::int64_t synchronous = -1;
  run(store.snapshot_transaction([&](Db& db) {
    auto mode = db.prepare("PRAGMA journal_mode");
    mode.step();
    journal_mode = mode.text(0);
    auto sync = db.prepare("PRAGMA synchronous");
    sync.step();
    synchronous = sync.int64(0);
  }));
  EXPECT_EQ(journal_mode, "wal");
  EXPECT_EQ(synchronous, 2);  // FULL
  insert({.id = "m1"});
  // Resolving a name stores the project row, so the second store must give back the same id rather
  // than make a new one.
  auto project = run(store.resolve_project_id("alpha"));

  // Opened while the first store is still open. Its schema step on first use must leave existing
  // tables and rows in place.
  SqliteMemoryStore second(path);
  EXPECT_TRUE(run(second.find_memory_by_id("m1")).has_value());
  EXPECT_EQ(run(second.resolve_project_id("alpha")).id, project.id);
}

TEST_F(StoreTest, SettingsConstructorUsesTheDataDirectory) {
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->data_dir = dir.file("data");
  SqliteMemoryStore from_settings(settings);
  // The path is the data directory with "/mnera.db" appended.
  EXPECT_EQ(from_settings.db_path(), dir.file("data") + "/mnera.db");
  run(from_settings.connect());
  EXPECT_TRUE(std::filesystem::exists(from_settings.db_path()));
}

// After close, the next operation reopens the file and runs the schema step again. Dropping
// semantic_cache while the store is closed shows that missing tables are recreated.
TEST_F(StoreTest, CloseThenNextOperationReopensAndEnsuresSchemaAgain) {
  insert({.id = "m1"});
  run(store.close());
  raw()->exec("DROP TABLE semantic_cache");
  // Without a fresh schema step, this would fail on the missing table; instead the recreated table
  // reports no entries.
  EXPECT_EQ(run(store.get_cache_stats()).total_entries, 0);
  EXPECT_TRUE(run(store.find_memory_by_id("m1")).has_value());
  run(store.close());
  run(store.close());  // closing a closed store is harmless
  // The row inserted before both closes is still counted after the reopen.
  EXPECT_EQ(run(store.count_project_memories("p1")), 1);
}

// The parent folder does not exist, so SQLite cannot create the file and connect throws. The
// failure is not remembered, and connect succeeds once the folder exists.
TEST_F(StoreTest, UnopenableFileFailsTheOperationAndALaterOperationTriesAgain) {
  std::string folder = dir.file("later");
  SqliteMemoryStore pending(folder + "/mnera.db");
  EXPECT_THROW(run(pending.connect()), DbError);
  std::filesystem::create_directory(folder);
  EXPECT_NO_THROW(run(pending.connect()));
  // A database created on the retry starts empty, so the count is zero rather than an error.
  EXPECT_EQ(run(pending.count_project_memories("p1")), 0);
}

// given is the caller's text, stored is the raw column text, and returned is what the store hands
// back.
struct TimeCase {
  std::string given;
  std::string stored;
  std::string returned;
};

// Every time is converted to UTC and stored with exactly six fraction digits. For example, 12:00
// at +02:00 is stored as 10:00; no offset is read as UTC; a bare date becomes midnight; ".12" is
// padded to ".120000"; and 01:30 at -01:00 becomes 02:30. Returned values end in Z and show the
// fraction only when it is not zero.
TEST_F(StoreTest, TimesAreStoredFixedWidthUtcAndReturnedWithZ) {
  const std::vector<TimeCase> cases = {
      {"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00.000000", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00", "2026-03-01T10:00:00.000000", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.000000", "2026-03-01T10:00:00Z"},
      {"2026-03-01", "2026-03-01T00:00:00.000000", "2026-03-01T00:00:00Z"},
      {"2026-03-01T10:00:00.12Z", "2026-03-01T10:00:00.120000", "2026-03-01T10:00:00.120000Z"},
      {"2026-03-01T01:30:00.000001-01:00", "2026-03-01T02:30:00.000001", "2026-03-01T02:30:00.000001Z"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Each case inserts its own row, so ids t0, t1 and so on keep them apart.
    std::string id = "t" + std::to_string(n++);
    insert({.id = id, .created_at = c.given});
    // text_of reads the column directly, bypassing the store's row mapping, so this checks the
    // stored form itself.
    EXPECT_EQ(text_of("SELECT created_at FROM memories WHERE id = ?", id), c.stored);
    auto back = run(store.find_memory_by_id(id));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->created_at, c.returned);
    // The fixture's row gets the same value for updated_at, so both fields come back alike.
    EXPECT_EQ(back->updated_at, c.returned);
    // A memory that was never touched has no last access time.
    EXPECT_FALSE(back->last_accessed_at);
  }
}

TEST_F(StoreTest, BadTimeFailsBeforeAnythingIsWritten) {
  // Parsing happens before the write, so the failed insert leaves no row behind.
  EXPECT_THROW(insert({.id = "bad", .created_at = "yesterday"}), TimeParseError);
  EXPECT_FALSE(run(store.find_memory_by_id("bad")));
  insert({.id = "m1"});
  // The text is well formed, but the day does not exist. The parse still fails, and the archive
  // flag stays unchanged.
  EXPECT_THROW(run(store.archive_memory("m1", "2026-02-30T00:00:00")), TimeParseError);
  EXPECT_FALSE(run(store.find_memory_by_id("m1"))->is_archived);
  MemoryFilterModel filter;
  // One bad bound is enough to fail the listing, even though the other bound parses.
  filter.date_range = DateRangeModel{"2026-01-01", "soon"};
  EXPECT_THROW(run(store.list_recent_memories(5, filter, false)), TimeParseError);
}

// Rows are written by raw SQL with most columns left to their defaults, to check how the store
// maps them back.
TEST_F(StoreTest, RowMapping) {
  auto db = raw();
  // Connecting creates the schema, so the raw insert below has a table to write into.
  run(store.connect());
  db->exec(
      "INSERT INTO memories (id, content, content_hash, memory_type, source_agent, project_id, created_at, "
      "updated_at, is_archived) VALUES ('r1', 'c', 'h1', 'error', 'a', 'p', '2026-03-01T10:00:00.000000', "
      "'2026-03-01T10:00:00.500000', 1)");
  auto r = run(store.find_memory_by_id("r1"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->tags.empty());  // column default "[]"
  EXPECT_TRUE(r->is_archived);
  // importance was not given in the insert, so this value comes from the column default.
  EXPECT_DOUBLE_EQ(r->importance, 0.5);
  EXPECT_EQ(r->access_count, 0);
  // A non-zero fraction is kept on return, padded to six digits.
  EXPECT_EQ(r->updated_at, "2026-03-01T10:00:00.500000Z");
  EXPECT_FALSE(r->source_session);
  EXPECT_FALSE(r->supersedes);

  // An empty tags text is also read as an empty list, not a parse failure.
  db->exec("UPDATE memories SET tags = '' WHERE id = 'r1'");
  EXPECT_TRUE(run(store.find_memory_by_id("r1"))->tags.empty());
  db->exec("UPDATE memories SET memory_type = 'note' WHERE id = 'r1'");
  // A memory type outside the accepted set fails validation when the row is read.
  EXPECT_THROW(run(store.find_memory_by_id("r1")), ValidationError);
  // The type is restored first, so only the time can cause the failure.
  db->exec("UPDATE memories SET memory_type = 'error', created_at = 'garbled' WHERE id = 'r1'");
  EXPECT_THROW(run(store.find_memory_by_id("r1")), TimeParseError);
}

TEST_F(StoreTest, InsertKeepsEveryFieldAndTagOrder) {
  // Tags out of sorted order, one of them outside ASCII, and an importance above 1, all of which
  // must come back unchanged.
  auto m = make_memory({.id = "m1", .importance = 1.7, .tags = {"zeta", "alpha", "é"}});
  m.source_session = "s1";
  m.supersedes = "old";
  m.last_accessed_at = "2026-03-02T00:00:00+00:00";
  m.access_count = 4;
  run(store.insert_memory(m));
  auto back = run(store.find_by_hash(m.content_hash));
  ASSERT_TRUE(back);
  // Only the time fields differ from the input: they come back in the returned Z form.
  EXPECT_EQ(back->to_json(), [&] {
    auto expected = m;
    expected.created_at = "2026-03-01T10:00:00Z";
    expected.updated_at = "2026-03-01T10:00:00Z";
    expected.last_accessed_at = "2026-03-02T00:00:00Z";
    return expected.to_json();
  }());
  EXPECT_EQ(text_of("SELECT tags FROM memories WHERE id = ?", "m1"), R"(["zeta", "alpha", "\u00e9"])");

  // A second row with the same content hash must hit the uniqueness rule on content_hash.
  auto same_hash = make_memory({.id = "m2"});
  same_hash.content_hash = m.content_hash;
  // A try/catch is used instead of EXPECT_THROW so the error can be asked whether it is a
  // uniqueness violation.
  try {
    run(store.insert_memory(same_hash));
    FAIL() << "expected a uniqueness error";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_unique_violation());
  }
}

}  // namespace
}  // namespace mnera::test
