// Where the Postgres store of server mode differs from the embedded store, and its connection
// handling: UUID checks, tag and keyword conditions in the statement, the day window, canonical
// project names, table creation after close, racing uploads, broken connections, secrets.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <pqxx/except>
#include <regex>
#include <thread>

#include "common/nul_text.h"
#include "common/time_iso.h"
#include "store/backend_fixture.h"
#include "store/postgres/pg_pool.h"
#include "support/pg_relay.h"

namespace mnera::test {
namespace {

class PostgresStoreTest : public BackendStoreTest {
 protected:
  // A second store on the same database, with project names canonical over `roots`.
  std::unique_ptr<PostgresMemoryStore> store_with_roots(std::vector<std::string> roots) {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->database_url = database->url();
    return std::make_unique<PostgresMemoryStore>(
        settings, [roots](const std::string& raw) { return canonical_project_name(raw, roots).name; });
  }
};

TEST_P(PostgresStoreTest, ValuesThatAreNoUuidsFailWithTheDataError) {
  EXPECT_FALSE(run(store().find_memory_by_id(uid("unknown"))));
  EXPECT_THROW(run(store().find_memory_by_id("not-a-uuid")), pqxx::data_exception);
  auto record = memory({.id = "a"});
  record.project_id = "default";
  EXPECT_THROW(run(store().insert_memory(record)), pqxx::data_exception);
  EXPECT_FALSE(run(store().find_memory_by_id(uid("a"))));
}

TEST_P(PostgresStoreTest, TextsHoldingNulAreRefusedInsteadOfCut) {
  using namespace std::string_literals;
  EXPECT_FALSE(store().keeps_nul_text());
  EXPECT_THROW(run(store().insert_memory(memory({.id = "a", .content = "public part\0 hidden tail"s}))), NulTextError);
  EXPECT_FALSE(run(store().find_memory_by_id(uid("a"))));
  EXPECT_THROW(run(store().resolve_project_id("alpha\0beta"s)), NulTextError);
  EXPECT_EQ(database->query("SELECT COUNT(*) FROM projects"), "0");
  EXPECT_THROW(run(store().search_memories_by_keyword({"hidden\0tail"s}, 3, std::nullopt, false)), NulTextError);
}

TEST_P(PostgresStoreTest, TagConditionIsPartOfTheStatement) {
  for (int i = 0; i < 60; ++i) insert({.id = "u" + std::to_string(i), .importance = 0.9});
  for (int i = 0; i < 5; ++i) {
    insert({.id = "t" + std::to_string(i),
            .created_at = "2026-03-0" + std::to_string(i + 1) + "T00:00:00Z",
            .importance = 0.5,
            .tags = {"t2", "x", "t1"}});
  }
  MemoryFilterModel filter;
  filter.tags = {"t1", "t2"};
  EXPECT_EQ(names(run(store().list_recent_memories(3, filter, false))), (std::vector<std::string>{"t4", "t3", "t2"}));
  EXPECT_EQ(run(store().search_memories_by_keyword({"MEMORY T"}, 3, filter, false)).size(), 3u);
}

TEST_P(PostgresStoreTest, KeywordsIgnoreCaseBeyondAscii) {
  insert({.id = "a", .content = "Über ÄPFEL"});
  EXPECT_EQ(names(run(store().search_memories_by_keyword({"äpfel"}, 10, std::nullopt, false))),
            (std::vector<std::string>{"a"}));
}

TEST_P(PostgresStoreTest, MemoriesByDayCountsTheLast24HoursAsFirstOperation) {
  auto now = now_utc();
  auto recent = now - std::chrono::hours(1);
  insert({.id = "recent", .created_at = format_wire(recent)});
  insert({.id = "old", .created_at = format_wire(now - std::chrono::hours(25))});
  insert({.id = "hidden", .created_at = format_wire(recent), .archived = true});
  run(store().close());
  auto days = run(store().memories_by_day(1));
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].date, format_wire(recent).substr(0, 10));
  EXPECT_EQ(days[0].count, 1);
}

TEST_P(PostgresStoreTest, ProjectNamesAreCanonical) {
  TempDir repo_dir;
  auto repo = repo_dir.path() / "the-repo";
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(repo / "src" / "module");
  auto naming_store = store_with_roots({});
  auto by_root = run(naming_store->resolve_project_id(repo.string()));
  auto by_inner = run(naming_store->resolve_project_id((repo / "src" / "module").string()));
  auto by_name = run(naming_store->resolve_project_id("the-repo"));
  EXPECT_EQ(by_root.name, "the-repo");
  EXPECT_EQ(by_inner.id, by_root.id);
  EXPECT_EQ(by_name.id, by_root.id);
  EXPECT_EQ(run(naming_store->resolve_project_id("alpha")).id, run(naming_store->resolve_project_id("alpha")).id);
  EXPECT_EQ(database->query("SELECT COUNT(*) FROM projects"), "2");
  run(naming_store->close());
}

TEST_P(PostgresStoreTest, GetProjectLooksUpNamesOnlyForValuesThatAreNoUuids) {
  auto name_like_id = uid("looks-like-an-id");
  run(store().upsert_project({uid("p"), name_like_id, std::nullopt}));
  EXPECT_FALSE(run(store().get_project(name_like_id)));
  run(store().upsert_project({uid("q"), "plain name", std::nullopt}));
  EXPECT_EQ(run(store().get_project("plain name"))->id, uid("q"));
}

TEST_P(PostgresStoreTest, CloseForgetsTheTablesSoTheNextOperationCreatesThemAgain) {
  run(store().connect());
  EXPECT_EQ(database->query("SELECT to_regclass('memory_shares')::text"), "memory_shares");
  run(store().close());
  database->query("DROP TABLE memory_shares");
  EXPECT_TRUE(run(store().fetch_pending_shares("bob")).empty());
  EXPECT_EQ(database->query("SELECT to_regclass('memory_shares')::text"), "memory_shares");
}

TEST_P(PostgresStoreTest, EnginesStartingTogetherOnAFreshDatabaseAllServeTheirFirstRequests) {
  for (int round = 0; round < 4; ++round) {
    database->query(
        "DROP TABLE IF EXISTS cache_metrics, memory_shares, context_artifacts, expansion_metrics, artifact_sources, "
        "recall_cache_generation; DELETE FROM projects");
    std::vector<std::unique_ptr<PostgresMemoryStore>> engines;
    for (int i = 0; i < 4; ++i) engines.push_back(store_with_roots({}));
    std::vector<std::string> ids;
    std::vector<std::string> errors;
    asio::io_context io;
    for (auto& engine : engines) {
      asio::co_spawn(
          io,
          [&, store = engine.get()]() -> Task<void> {
            try {
              ids.push_back((co_await store->resolve_project_id("default")).id);
            } catch (const std::exception& e) {
              errors.push_back(e.what());
            }
          },
          asio::detached);
    }
    io.run();
    EXPECT_TRUE(errors.empty()) << round << ": " << errors.front();
    ASSERT_EQ(ids.size(), engines.size() - errors.size());
    for (const auto& id : ids) EXPECT_EQ(id, ids.front()) << round;
    EXPECT_EQ(database->query("SELECT COUNT(*) FROM projects"), "1") << round;
    for (auto& engine : engines) run(engine->close());
  }
}

TEST_P(PostgresStoreTest, RacingUploadsOfOneTextGiveOneArtifact) {
  ArtifactUpload upload;
  upload.project_id = uid("p1");
  upload.media_type = "text/plain";
  upload.canonical_content = "same text";
  upload.content_digest = sha256_hex(upload.canonical_content);
  upload.created_at = "2026-01-01T00:00:00Z";
  upload.expires_at = "2026-01-02T00:00:00Z";
  for (int round = 0; round < 5; ++round) {
    upload.content_digest = sha256_hex(upload.canonical_content + std::to_string(round));
    std::vector<ArtifactCreateResult> results;
    asio::io_context io;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          io, [&]() -> Task<void> { results.push_back(co_await store().create_or_get_artifact(upload)); },
          asio::detached);
    }
    io.run();
    ASSERT_EQ(results.size(), 4u);
    int fresh = 0;
    for (const auto& r : results) {
      EXPECT_EQ(r.artifact.artifact_id, results[0].artifact.artifact_id);
      fresh += r.deduplicated ? 0 : 1;
    }
    EXPECT_EQ(fresh, 1);
  }
  EXPECT_EQ(database->query("SELECT COUNT(*) FROM context_artifacts"), "5");
}

TEST_P(PostgresStoreTest, ConnectionsTheServerClosedAreNeverHandedOutAgain) {
  // Several pooled connections, all idle when the server ends them (as a restart would).
  insert({.id = "a"});
  std::vector<Task<std::optional<StoredMemoryRecord>>> reads;
  for (int i = 0; i < 4; ++i) reads.push_back(store().find_memory_by_id(uid("a")));
  for (auto& read : reads) ASSERT_TRUE(run(std::move(read)));
  database->query(
      "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // Every operation that follows succeeds: reads, a write outside a transaction, and writes in one.
  EXPECT_TRUE(run(store().find_memory_by_id(uid("a"))));
  insert({.id = "b"});
  EXPECT_TRUE(run(store().archive_memory(uid("b"), "2026-03-01T10:00:00Z")));
  EXPECT_EQ(run(store().resolve_project_id("alpha")).name, "alpha");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(run(store().find_memory_by_id(uid("b"))));
}

TEST_P(PostgresStoreTest, ACommitWhoseAnswerWasLostIsAskedAfterNotGuessed) {
  using Cut = CommitCutter::Cut;
  const std::pair<Cut, const char*> cases[] = {{Cut::after_the_server_has_it, "a"},
                                               {Cut::before_the_server_has_it, "b"}};
  for (const auto& [cut, name] : cases) {
    SCOPED_TRACE(name);
    CommitCutter cutter(database->url());
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->database_url = cutter.url();
    PostgresMemoryStore cut_store(settings);
    // Connected, with the tables ensured, before the cut is armed.
    EXPECT_FALSE(run(cut_store.find_memory_by_id(uid(name))));
    cutter.arm(cut);
    // A commit the server made is answered as made; one it never had runs once more. Either way the
    // memory is stored once and the write answers as stored.
    EXPECT_NO_THROW(run(cut_store.insert_memory(memory({.id = name}))));
    EXPECT_TRUE(cutter.cut_made());
    EXPECT_EQ(database->query("SELECT COUNT(*) FROM memories WHERE id = '" + uid(name) + "'"), "1");
    run(cut_store.close());
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PostgresStoreTest, ::testing::Values(Backend::postgres), backend_name);

TEST(PostgresConnectionTest, MessagesNeverShowCredentials) {
  struct Case {
    const char* url;
    const char* redacted;
  };
  const std::vector<Case> cases = {
      {"postgresql://agent:s3cret@db.example:5432/mnera?sslmode=require",
       "postgresql://db.example:5432/mnera?sslmode=require"},
      {"postgres://db.example/mnera?user=agent&password=s3cret", "postgres://db.example/mnera"},
      {"host=db.example user=agent password='s3 cret' dbname=mnera",
       "host=db.example user=*** password=*** dbname=mnera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_database_url(c.url), c.redacted);
  }

  auto settings = std::make_shared<MneraEngineSettings>();
  settings->database_url = "postgresql://agent:s3cret@127.0.0.1:1/mnera";
  PostgresMemoryStore store(settings);
  try {
    run_sync(store.connect());
    FAIL() << "connected to a closed port";
  } catch (const PgConnectError& e) {
    std::string message = e.what();
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("agent"), std::string::npos) << message;
    EXPECT_EQ(message.rfind("memory store unavailable: cannot reach Postgres at 127.0.0.1:1 (", 0), 0u) << message;
    EXPECT_NE(message.find("check that the Postgres server is running"), std::string::npos) << message;
  }
}

TEST(PostgresConnectionTest, MessagesNameTheServerAddressAndHideCredentials) {
  struct Case {
    const char* url;
    const char* address;
    bool credentials;
  };
  const std::vector<Case> cases = {
      {"postgresql://agent:s3cret@db.example:6543/mnera", "db.example:6543", true},
      {"postgres://db.example/mnera?user=agent&password=s3cret", "db.example:5432", true},
      {"postgresql:///mnera?host=/run/postgresql&port=5433", "/run/postgresql:5433", false},
      {"host=db.example user=agent password='s3cret' dbname=mnera", "db.example:5432", true},
      {"dbname=mnera", "localhost:5432", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(database_address(c.url), c.address);
    if (!c.credentials) continue;
    std::string plain =
        plain_database_message(c.url, "password authentication failed for user \"agent\" (s3cret)\nsecond line");
    EXPECT_EQ(plain.find("s3cret"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("agent"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("second line"), std::string::npos) << plain;
  }
}

TEST(PostgresConnectionTest, TheStoresPlainSentenceComesBeforeTheServersWords) {
  const std::string url = "postgresql://agent:s3cret@db.example:5432/mnera";
  const std::string message =
      unreachable_message(url, "FATAL:  terminating connection due to administrator command\nmore", "a note");
  EXPECT_EQ(message,
            "memory store unavailable: cannot reach Postgres at db.example:5432 (terminating connection due to "
            "administrator command); a note; check that the Postgres server is running and that DATABASE_URL names "
            "it, then try again");
  EXPECT_EQ(plain_database_message(url, "ERROR:  canceling statement due to lock timeout"),
            "canceling statement due to lock timeout");
}

TEST(PostgresConnectionTest, ConnectionParametersAreAddedUnlessGiven) {
  EXPECT_EQ(
      with_default_params("postgresql://h/db?keepalives_idle=3", {{"keepalives_idle", "10"}, {"keepalives", "1"}}),
      "postgresql://h/db?keepalives_idle=3&keepalives=1");
  EXPECT_EQ(with_default_params("host=h tcp_user_timeout=100", {{"tcp_user_timeout", "5000"}, {"keepalives", "1"}}),
            "host=h tcp_user_timeout=100 keepalives=1");
}

TEST(PostgresConnectionTest, ConnectTimeoutIsAddedUnlessGiven) {
  EXPECT_EQ(with_connect_timeout("postgresql://h/db", 10), "postgresql://h/db?connect_timeout=10");
  EXPECT_EQ(with_connect_timeout("postgresql://h/db?connect_timeout=3", 10), "postgresql://h/db?connect_timeout=3");
  EXPECT_EQ(with_connect_timeout("host=h dbname=db", 10), "host=h dbname=db connect_timeout=10");
}

}  // namespace
}  // namespace mnera::test
