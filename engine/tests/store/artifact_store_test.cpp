// Context artifacts in the embedded store, on a real database file: de-duplication, quotas,
// sources, expansions, clean-up of expired bodies, expansion totals and the snapshot scope.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "common/db.h"
#include "common/ids.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "store/sqlite/sqlite_store.h"
#include "support/test_support.h"

namespace mnera {
namespace {

using test::run_sync;

constexpr const char* CREATED = "2026-03-01T10:00:00+00:00";
constexpr const char* EXPIRES = "2026-03-02T10:00:00+00:00";

ArtifactUpload upload_of(const std::string& project_id, const std::string& text, std::string expires_at = EXPIRES) {
  ArtifactUpload u;
  u.project_id = project_id;
  u.media_type = "text/plain";
  u.canonical_content = text;
  u.content_digest = sha256_hex(text);
  u.byte_count = static_cast<std::int64_t>(text.size());
  u.line_count = text.empty() ? 0 : static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  u.token_count = token_estimate(text);
  u.created_at = CREATED;
  u.expires_at = std::move(expires_at);
  return u;
}

class ArtifactStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<SqliteMemoryStore> open_store(std::int64_t project_quota = 1000, std::int64_t global_quota = 10000) {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->data_dir = dir.path().string();
    settings->artifact_project_quota = project_quota;
    settings->artifact_global_quota = global_quota;
    return std::make_shared<SqliteMemoryStore>(std::shared_ptr<const MneraEngineSettings>(settings));
  }

  ArtifactCreateResult create(const ArtifactUpload& upload) { return run_sync(store->create_or_get_artifact(upload)); }

  std::int64_t count(const std::string& sql) {
    Db db(dir.file("mnera.db"));
    auto st = db.prepare(sql);
    st.step();
    auto n = st.int64(0);
    st.reset();
    return n;
  }

  test::TempDir dir;
  std::shared_ptr<SqliteMemoryStore> store = open_store();
};

TEST_F(ArtifactStoreTest, SameTextIsStoredOncePerProject) {
  auto first = create(upload_of("p1", "line one\nline two"));
  EXPECT_FALSE(first.deduplicated);
  const auto& a = first.artifact;
  EXPECT_TRUE(is_uuid(a.artifact_id));
  EXPECT_EQ(a.artifact_uri, "mnera://artifact/" + a.artifact_id);
  EXPECT_EQ(a.schema_version, "context-receipt.v1");
  EXPECT_EQ(a.redaction_policy_version, "2026-07-16");
  EXPECT_EQ(a.created_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(a.expires_at, "2026-03-02T10:00:00Z");
  EXPECT_EQ(a.availability, "available");
  EXPECT_EQ(a.line_count, 2);

  auto again = create(upload_of("p1", "line one\nline two", "2026-04-01T00:00:00Z"));
  EXPECT_TRUE(again.deduplicated);
  EXPECT_EQ(again.artifact.artifact_id, a.artifact_id);
  EXPECT_EQ(again.artifact.expires_at, "2026-03-02T10:00:00Z");  // the first expiry stays

  auto other = create(upload_of("p2", "line one\nline two"));
  EXPECT_FALSE(other.deduplicated);
  EXPECT_NE(other.artifact.artifact_id, a.artifact_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_artifacts"), 2);
}

TEST_F(ArtifactStoreTest, ProjectQuotaRefusesNewTextsButNotDuplicates) {
  store = open_store(2, 10000);
  create(upload_of("p1", "one"));
  create(upload_of("p1", "two"));
  auto third = upload_of("p1", "three");
  third.source.run_id = "run-1";
  try {
    create(third);
    FAIL() << "quota not enforced";
  } catch (const ArtifactQuotaExceededError& e) {
    EXPECT_EQ(e.scope(), "project");
    EXPECT_EQ(e.limit(), 2);
    EXPECT_EQ(e.current_count(), 2);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_sources"), 0);  // nothing written on refusal
  EXPECT_TRUE(create(upload_of("p1", "two")).deduplicated);
  EXPECT_FALSE(create(upload_of("p2", "three")).deduplicated);  // another project has room
}

TEST_F(ArtifactStoreTest, EmptiedArtifactsStillCountAgainstTheQuota) {
  store = open_store(1, 10000);
  create(upload_of("p1", "gone soon", "2026-03-02T10:00:00Z"));
  ASSERT_EQ(run_sync(store->cleanup_expired_artifact_bodies("2026-03-03T00:00:00Z")).cleaned, 1);
  EXPECT_THROW(create(upload_of("p1", "a new text")), ArtifactQuotaExceededError);
}

TEST_F(ArtifactStoreTest, GlobalQuotaCountsEveryProject) {
  store = open_store(10, 2);
  create(upload_of("p1", "one"));
  create(upload_of("p2", "two"));
  try {
    create(upload_of("p3", "three"));
    FAIL() << "quota not enforced";
  } catch (const ArtifactQuotaExceededError& e) {
    EXPECT_EQ(e.scope(), "global");
    EXPECT_EQ(e.limit(), 2);
    EXPECT_EQ(e.current_count(), 2);
  }
}

TEST_F(ArtifactStoreTest, RacingUploadsFromTwoConnectionsCannotBothTakeTheLastPlace) {
  store = open_store(1, 10000);
  auto second_store = open_store(1, 10000);
  run_sync(store->connect());
  run_sync(second_store->connect());

  int created = 0;
  int refused = 0;
  asio::io_context io;
  auto attempt = [&](std::shared_ptr<SqliteMemoryStore> s, std::string text) -> Task<void> {
    try {
      auto upload = upload_of("p1", text);
      co_await s->create_or_get_artifact(std::move(upload));
      ++created;
    } catch (const ArtifactQuotaExceededError&) {
      ++refused;
    }
  };
  for (int i = 0; i < 4; ++i) {
    auto& target = i % 2 ? second_store : store;
    asio::co_spawn(io, attempt(target, "text " + std::to_string(i)), asio::detached);
  }
  io.run();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_artifacts"), 1);
}

TEST_F(ArtifactStoreTest, EveryUploadWithASourceLeavesOneSourceRow) {
  auto plain = create(upload_of("p1", "no source"));
  auto attempt_only = upload_of("p1", "attempt zero");
  attempt_only.source.attempt_number = 0;
  auto with_attempt = create(attempt_only);
  auto empty_ids = upload_of("p1", "empty ids");
  empty_ids.source.receipt_id = "";
  create(empty_ids);

  auto full = upload_of("p1", "attempt zero");
  full.source = {"receipt-1", "run-1", "task-1", 3};
  EXPECT_TRUE(create(full).deduplicated);

  EXPECT_TRUE(run_sync(store->list_artifact_sources(plain.artifact.artifact_id)).empty());
  auto sources = run_sync(store->list_artifact_sources(with_attempt.artifact.artifact_id));
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].source_attempt_number, 0);
  EXPECT_FALSE(sources[0].source_receipt_id.has_value());
  EXPECT_EQ(sources[1].to_json()["source_receipt_id"], "receipt-1");
  EXPECT_EQ(sources[1].source_task_id, "task-1");
  EXPECT_EQ(sources[1].project_id, "p1");
  EXPECT_TRUE(sources[1].recorded_at.ends_with("Z"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_sources"), 2);
}

TEST_F(ArtifactStoreTest, LookUpsAndExpansionsAreBoundToTheProject) {
  auto a = create(upload_of("p1", "alpha\nBeta\ngamma\nbeta again")).artifact;
  EXPECT_TRUE(run_sync(store->get_artifact_by_id("p1", a.artifact_id)).has_value());
  EXPECT_FALSE(run_sync(store->get_artifact_by_id("p2", a.artifact_id)).has_value());
  EXPECT_EQ(run_sync(store->get_artifact_by_id_any_project(a.artifact_id))->project_id, "p1");
  EXPECT_FALSE(run_sync(store->get_artifact_by_id_any_project(uuid4())).has_value());

  EXPECT_FALSE(run_sync(store->expand_artifact_lines("p2", a.artifact_id, 1, 2, {})).has_value());
  auto lines = run_sync(store->expand_artifact_lines("p1", a.artifact_id, 2, 3, {}));
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->slice.content, "Beta\ngamma");
  EXPECT_EQ(lines->artifact.artifact_id, a.artifact_id);
  auto head_tail = run_sync(store->expand_artifact_head_tail("p1", a.artifact_id, 1, 1, {}));
  EXPECT_EQ(head_tail->slice.content, "alpha\nbeta again");
  auto search = run_sync(store->expand_artifact_search("p1", a.artifact_id, "BETA", {}));
  EXPECT_EQ(search->slice.content, "Beta\nbeta again");
  EXPECT_EQ(search->to_json()["artifact"]["artifact_id"], a.artifact_id);
}

TEST_F(ArtifactStoreTest, CleanupEmptiesExpiredBodiesOnce) {
  auto due = create(upload_of("p1", "due now", "2026-03-02T10:00:00Z")).artifact;
  create(upload_of("p1", "", "2026-03-02T09:00:00Z"));
  create(upload_of("p2", "still fresh", "2026-03-02T10:00:01Z"));

  // The expiry equal to `now` to the second counts as expired; `now` may carry any offset.
  auto first = run_sync(store->cleanup_expired_artifact_bodies("2026-03-02T11:00:00+01:00"));
  EXPECT_EQ(first.scanned, 3);
  EXPECT_EQ(first.cleaned, 1);
  EXPECT_EQ(first.already_deleted, 1);  // empty from the start: never cleaned
  ASSERT_EQ(first.expired.size(), 1u);
  EXPECT_EQ(first.expired[0].artifact_id, due.artifact_id);
  EXPECT_EQ(first.expired[0].project_id, "p1");

  auto second = run_sync(store->cleanup_expired_artifact_bodies("2026-03-02T10:00:00Z"));
  EXPECT_EQ(second.cleaned, 0);
  EXPECT_EQ(second.already_deleted, 2);
  EXPECT_TRUE(second.expired.empty());

  // The metadata stays, the body is gone; uploading the text again finds the emptied artifact.
  auto again = create(upload_of("p1", "due now", "2027-01-01T00:00:00Z"));
  EXPECT_TRUE(again.deduplicated);
  EXPECT_EQ(again.artifact.artifact_id, due.artifact_id);
  EXPECT_EQ(again.artifact.expires_at, "2026-03-02T10:00:00Z");
  auto expanded = run_sync(store->expand_artifact_lines("p1", due.artifact_id, 1, 10, {}));
  EXPECT_EQ(expanded->slice.content, "");
  EXPECT_EQ(expanded->artifact.byte_count, 7);
}

TEST_F(ArtifactStoreTest, BadTimesFailBeforeAnythingIsWritten) {
  run_sync(store->get_expansion_stats());  // opens the store, so the tables exist to be counted
  EXPECT_THROW(create(upload_of("p1", "text", "next tuesday")), TimeParseError);
  EXPECT_THROW(run_sync(store->cleanup_expired_artifact_bodies("soon")), TimeParseError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_artifacts"), 0);
}

TEST_F(ArtifactStoreTest, ExpansionTotals) {
  auto empty_stats = run_sync(store->get_expansion_stats()).to_json();
  EXPECT_EQ(empty_stats.dump(),
            R"({"expansion_count":0,"total_latency_ms":0,"average_latency_ms":0.0,"total_returned_tokens":0,)"
            R"("average_returned_tokens":0.0,"updated_at":null})");

  run_sync(store->record_expansion_metrics(3, 10));
  run_sync(store->record_expansion_metrics(4, 5));
  auto stats = run_sync(store->get_expansion_stats());
  EXPECT_EQ(stats.expansion_count, 2);
  EXPECT_EQ(stats.total_latency_ms, 7);
  EXPECT_DOUBLE_EQ(stats.average_latency_ms, 3.5);
  EXPECT_EQ(stats.total_returned_tokens, 15);
  EXPECT_DOUBLE_EQ(stats.average_returned_tokens, 7.5);
  ASSERT_TRUE(stats.updated_at.has_value());
  EXPECT_TRUE(stats.updated_at->ends_with("Z"));
}

TEST_F(ArtifactStoreTest, SnapshotScopeAlwaysRollsBack) {
  auto a = create(upload_of("p1", "kept")).artifact;
  std::string seen;
  run_sync(store->snapshot_transaction([&](Db& db) {
    db.run("UPDATE context_artifacts SET media_type = 'changed' WHERE id = ?", a.artifact_id);
    auto st = db.prepare("SELECT media_type FROM context_artifacts WHERE id = ?");
    st.bind(1, a.artifact_id);
    st.step();
    seen = st.text(0);
    st.reset();
  }));
  EXPECT_EQ(seen, "changed");
  EXPECT_EQ(run_sync(store->get_artifact_by_id("p1", a.artifact_id))->media_type, "text/plain");

  EXPECT_THROW(run_sync(store->snapshot_transaction([](Db& db) {
                 db.run("DELETE FROM context_artifacts");
                 throw std::runtime_error("reader failed");
               })),
               std::runtime_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_artifacts"), 1);
}

}  // namespace
}  // namespace mnera
