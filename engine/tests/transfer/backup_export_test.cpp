// Export of the archive service over real stores: SQLite files with the real vec0.so.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "transfer/archive_format.h"
#include "transfer/backup_corpus.h"
#include "transfer/envelope.h"

namespace mnera::test {
namespace {

TEST(BackupExport, WritesEveryPartOfRealStores) {
  Corpus c;
  fill(c);
  Exported e = export_of(c);
  EXPECT_EQ(e.result.counts.dump(), R"({"memories":3,"projects":1,"audit_runs":1,"vectors":2})");
  EXPECT_EQ(e.result.bytes_written, static_cast<std::int64_t>(e.bytes.size()));
  EXPECT_EQ(e.result.archive_sha256, sha256_hex(e.bytes));
  ASSERT_EQ(e.members.size(), 6u);

  std::string expected_memories;
  for (const auto& m : all_memories(c)) expected_memories += memory_line(m);
  EXPECT_EQ(e.members[std::string(MEMORIES_MEMBER)], expected_memories);
  EXPECT_NE(expected_memories.find("\"supersedes\":\"aaaaaaaa-0000-4000-8000-000000000002\""), std::string::npos);
  EXPECT_NE(expected_memories.find("\"is_archived\":true"), std::string::npos);

  std::string projects = e.members[std::string(PROJECTS_MEMBER)];
  EXPECT_EQ(projects.substr(0, projects.find("\"created_at\"")),
            "{\"id\": \"11111111-1111-4111-8111-111111111111\", \"name\": \"proj\\u00e9\", \"path\": \"/w/p\", ");
  EXPECT_EQ(
      e.members[std::string(AUDIT_RUNS_MEMBER)],
      "{\"id\": \"bbbbbbbb-0000-4000-8000-000000000001\", \"scope\": \"project\", \"project_id\": "
      "\"11111111-1111-4111-8111-111111111111\", \"findings\": [{\"kind\": \"gap\", \"score\": 0.5, \"note\": "
      "\"n\\u00e9\"}], \"memories_analyzed\": 3, \"suppressed_count\": 1, \"run_at\": \"2026-03-04T10:00:00Z\"}\n");
  std::string vectors = e.members[std::string(VECTORS_MEMBER)];
  const std::string first_vector =
      "{\"memory_id\": \"aaaaaaaa-0000-4000-8000-000000000001\", \"vector\": [0.10000000149011612, 0.0, ";
  EXPECT_EQ(vectors.substr(0, first_vector.size()), first_vector);
  EXPECT_NO_THROW(verify_checksums(e.members, true));

  auto manifest = ojson::parse(e.members[std::string(MANIFEST_MEMBER)]);
  EXPECT_EQ(manifest["source"]["exporter"], "rest");
  EXPECT_TRUE(manifest["encryption"].is_null());
  EXPECT_EQ(manifest["counts"], e.result.counts);
  EXPECT_EQ(manifest["created_at"].get<std::string>().back(), 'Z');
}

TEST(BackupExport, ScopeDecidesTheParts) {
  Corpus c;
  fill(c);
  ExportScope nothing;
  nothing.memories = nothing.projects = nothing.audit_runs = false;
  Exported none = export_of(c, nothing);
  EXPECT_EQ(none.result.counts.dump(), R"({"memories":0,"projects":0,"audit_runs":0,"vectors":0})");
  ASSERT_EQ(none.members.size(), 6u);
  for (auto member : CHECKED_MEMBERS) EXPECT_EQ(none.members[std::string(member)], "") << member;
  EXPECT_EQ(none.members[std::string(CHECKSUMS_MEMBER)].substr(0, 66), sha256_hex("") + "  ");

  ExportScope no_memories;
  no_memories.memories = false;
  EXPECT_EQ(export_of(c, no_memories).result.counts.dump(),
            R"({"memories":0,"projects":1,"audit_runs":1,"vectors":0})");

  ExportScope late;
  late.since = "2026-03-02T00:00:00Z";
  Exported later = export_of(c, late);
  EXPECT_EQ(later.result.counts.dump(), R"({"memories":2,"projects":1,"audit_runs":1,"vectors":1})");
  auto scope = ojson::parse(later.members[std::string(MANIFEST_MEMBER)])["scope"];
  EXPECT_EQ(scope.dump(), R"({"projects":true,"memories":true,"audit_runs":true,"project_filter":null,)"
                          R"("since":"2026-03-02T00:00:00Z","until":null})");
}

TEST(BackupExport, PassphraseEnciphersAndTwoExportsDiffer) {
  Corpus c;
  fill(c);
  Exported sealed = export_of(c, {}, std::string("pw"));
  EXPECT_TRUE(is_enveloped(sealed.bytes));
  EXPECT_EQ(sealed.result.archive_sha256, sha256_hex(sealed.bytes));
  EXPECT_TRUE(ojson::parse(sealed.members[std::string(MANIFEST_MEMBER)])["encryption"].is_null());
  EXPECT_EQ(error_of([&] { open_archive(sealed.bytes, std::nullopt); }), std::string(PASSPHRASE_REQUIRED));

  Exported plain = export_of(c, {}, std::string());
  EXPECT_FALSE(is_enveloped(plain.bytes));
  EXPECT_NE(export_of(c, {}, std::string("pw")).bytes, sealed.bytes);
}

TEST(BackupExport, StreamsToItsOutputInPiecesAndLeavesNoSpoolBehind) {
  Corpus c;
  fill(c);
  // Random vectors, so that the compressed archive spans many pieces.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  for (int i = 0; i < 600; ++i) {
    auto m = memory("16161616-0000-4000-8000-" + std::to_string(100000000000 + i), "bulk " + std::to_string(i),
                    "2026-04-01T10:00:00Z");
    run_sync(c.store.insert_memory(m));
    std::vector<float> v(EMBED_DIMS);
    for (auto& x : v) x = normal(rng);
    run_sync(c.vectors.upsert_memory_embedding(m.id, std::move(v), ojson::object()));
  }
  TempDir spool;
  for (std::optional<std::string> passphrase : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    SCOPED_TRACE(passphrase ? "enciphered" : "plain");
    BackupService service(c.store, &c.vectors, ImportLimits{}, spool.path());
    std::string bytes;
    std::size_t pieces = 0;
    ArchiveOutput output = [&](std::string_view piece) {
      bytes.append(piece);
      ++pieces;
    };
    ExportResult result = run_sync(service.export_(output, {}, "0.3.1", std::nullopt, "unknown", "rest", passphrase));
    EXPECT_GT(pieces, 2u);
    EXPECT_EQ(result.bytes_written, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(result.archive_sha256, sha256_hex(bytes));
    EXPECT_EQ(result.counts.dump(), R"({"memories":603,"projects":1,"audit_runs":1,"vectors":602})");
    ArchiveMembers members = open_archive(bytes, passphrase);
    EXPECT_NO_THROW(verify_checksums(members, true));
    std::string expected_memories;
    for (const auto& m : all_memories(c)) expected_memories += memory_line(m);
    EXPECT_EQ(members[std::string(MEMORIES_MEMBER)], expected_memories);
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
  }
  // An error of the output ends the export with that error.
  BackupService service(c.store, &c.vectors, ImportLimits{}, spool.path());
  ArchiveOutput failing = [](std::string_view) { throw ArchiveError("disk full"); };
  EXPECT_EQ(error_of([&] { run_sync(service.export_(failing, {}, "0.3.1")); }), "disk full");
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}
}  // namespace
}  // namespace mnera::test
