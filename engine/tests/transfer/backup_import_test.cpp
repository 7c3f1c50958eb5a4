// Import of the archive service over real stores: SQLite files with the real vec0.so, and
// Postgres where the server store decides.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "store/postgres/postgres_store.h"
#include "support/forwarding_vector_store.h"
#include "support/pg_test_database.h"
#include "transfer/archive_format.h"
#include "transfer/archive_test_util.h"
#include "transfer/backup_corpus.h"
#include "transfer/envelope.h"

namespace mnera::test {
namespace {

ImportResult import_into(Corpus& c, std::string_view bytes, ImportMode mode,
                         std::optional<std::string> passphrase = std::nullopt) {
  auto service = c.service();
  return run_sync(service.import_(bytes, mode, ConflictPolicy::skip_by_hash, std::move(passphrase)));
}

TEST(BackupImport, SelfImportSkipsEverythingAndUpsertsVectorsAgain) {
  Corpus c;
  fill(c);
  Exported e = export_of(c);
  auto before = all_memories(c);
  ImportResult result = import_into(c, e.bytes, ImportMode::apply);
  EXPECT_EQ(result.to_json().dump(),
            R"({"mode":"apply","inserted":{"memories":0,"projects":0,"audit_runs":0,"vectors":2},)"
            R"("skipped":{"memories":3,"projects":1,"audit_runs":1},"errors":[]})");
  auto after = all_memories(c);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].to_json(), before[i].to_json());
}

TEST(BackupImport, RoundTripIntoAnotherCorpus) {
  Corpus a, b;
  fill(a);
  Exported e = export_of(a, {}, std::string("pw"));

  // A dry run counts what the apply does, vectors included.
  ImportResult dry = import_into(b, e.bytes, ImportMode::dry_run, std::string("pw"));
  EXPECT_EQ(dry.to_json().dump(),
            R"({"mode":"dry_run","inserted":{"memories":3,"projects":1,"audit_runs":1,"vectors":2},)"
            R"("skipped":{"memories":0,"projects":0,"audit_runs":0},"errors":[]})");
  EXPECT_TRUE(all_memories(b).empty());
  EXPECT_FALSE(run_sync(b.store.get_project("11111111-1111-4111-8111-111111111111")));

  ImportResult applied = import_into(b, e.bytes, ImportMode::apply, std::string("pw"));
  EXPECT_EQ(applied.to_json().dump(),
            R"({"mode":"apply","inserted":{"memories":3,"projects":1,"audit_runs":1,"vectors":2},)"
            R"("skipped":{"memories":0,"projects":0,"audit_runs":0},"errors":[]})");
  auto originals = all_memories(a);
  auto copies = all_memories(b);
  ASSERT_EQ(copies.size(), originals.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    // The hash a redacted memory took before redaction cannot be checked against its text: the
    // copy takes the hash of its own text.
    StoredMemoryRecord expected = originals[i];
    if (expected.content.find("[REDACTED]") != std::string::npos) expected.content_hash = sha256_hex(expected.content);
    EXPECT_EQ(copies[i].to_json(), expected.to_json());
  }
  for (const auto& m : originals) {
    EXPECT_EQ(run_sync(b.vectors.get_memory_embedding(m.id)), run_sync(a.vectors.get_memory_embedding(m.id))) << m.id;
  }
  auto project = run_sync(b.store.get_project("11111111-1111-4111-8111-111111111111"));
  ASSERT_TRUE(project);
  EXPECT_EQ(project->name, "proj\xC3\xA9");
  EXPECT_EQ(project->path, "/w/p");
  auto run = run_sync(b.store.get_audit_run("bbbbbbbb-0000-4000-8000-000000000001"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->to_json(), run_sync(a.store.get_audit_run("bbbbbbbb-0000-4000-8000-000000000001"))->to_json());

  // A second import finds everything.
  ImportResult again = import_into(b, e.bytes, ImportMode::apply, std::string("pw"));
  EXPECT_EQ(again.inserted.memories + again.inserted.projects + again.inserted.audit_runs, 0);
}

TEST(BackupImport, LinksAreAppliedAfterAllMemoryLines) {
  auto newer = memory("dddddddd-0000-4000-8000-000000000001", "newer", "2026-03-01T10:00:00Z");
  newer.supersedes = "dddddddd-0000-4000-8000-000000000002";
  auto older = memory("dddddddd-0000-4000-8000-000000000002", "older", "2026-03-01T11:00:00Z");
  std::string vectors = *vector_line(newer.id, unit_vector(1));
  Corpus c;
  ImportResult result =
      import_into(c, craft_archive(memory_line(newer) + memory_line(older), "", "", vectors), ImportMode::apply);
  EXPECT_EQ(result.inserted.memories, 2);
  EXPECT_EQ(result.inserted.vectors, 1);
  EXPECT_EQ(run_sync(c.store.find_memory_by_id(newer.id))->supersedes, older.id);
  EXPECT_EQ(run_sync(c.vectors.get_memory_embedding(newer.id)), unit_vector(1));
}

TEST(BackupImport, ExistingHashReceivesTheArchivedVector) {
  Corpus c;
  auto held = memory("eeeeeeee-0000-4000-8000-000000000001", "held", "2026-03-01T10:00:00Z");
  run_sync(c.store.insert_memory(held));
  auto archived = memory("eeeeeeee-0000-4000-8000-000000000009", "held", "2026-03-01T10:00:00Z");
  ImportResult result = import_into(
      c, craft_archive(memory_line(archived), "", "", *vector_line(archived.id, unit_vector(2))), ImportMode::apply);
  EXPECT_EQ(result.skipped.memories, 1);
  EXPECT_EQ(result.inserted.vectors, 1);
  EXPECT_EQ(run_sync(c.vectors.get_memory_embedding(held.id)), unit_vector(2));
  EXPECT_FALSE(run_sync(c.vectors.get_memory_embedding(archived.id)));
}

TEST(BackupImport, LineFailuresAreCollectedInOrderAndTheRestIsImported) {
  auto good = memory("ffffffff-0000-4000-8000-000000000001", "good", "2026-03-01T10:00:00Z");
  std::string bad_type = memory_line(good);
  bad_type.replace(bad_type.find("\"fact\""), 6, "\"nonsense\"");
  std::string memories = bad_type + "\r\n   \n" +
                         memory_line(memory("ffffffff-0000-4000-8000-000000000002", "ok", "2026-03-01T10:00:00Z"));
  std::string projects = "{not json}\n{\"id\": \"22222222-2222-4222-8222-222222222222\", \"name\": \"p2\"}\n";
  std::string audit = "[1, 2]\n";
  std::string vectors = "{\"memory_id\": \"x\"}\n";
  Corpus c;
  ImportResult result = import_into(c, craft_archive(memories, projects, audit, vectors), ImportMode::apply);
  ASSERT_EQ(result.errors.size(), 4u);
  EXPECT_EQ(result.errors[0].rfind("vector parse error: ", 0), 0u) << result.errors[0];
  EXPECT_EQ(result.errors[1].rfind("project parse error: ", 0), 0u) << result.errors[1];
  EXPECT_EQ(result.errors[2].rfind("memory parse error: ", 0), 0u) << result.errors[2];
  EXPECT_NE(result.errors[2].find("memory_type"), std::string::npos) << result.errors[2];
  EXPECT_EQ(result.errors[3].rfind("audit run parse error: ", 0), 0u) << result.errors[3];
  EXPECT_EQ(result.inserted.memories, 1);
  EXPECT_EQ(result.inserted.projects, 1);
  EXPECT_TRUE(run_sync(c.store.get_project("p2")));
}

TEST(BackupImport, RefusalsBeforeAnythingIsWritten) {
  auto m = memory("99999999-0000-4000-8000-000000000001", "x", "2026-03-01T10:00:00Z");
  std::string good = craft_archive(memory_line(m));
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> passphrase;
    std::string error;
  };
  std::string tampered = craft_archive(memory_line(m));
  ArchiveMembers members = read_archive(tampered);
  const std::vector<Case> cases = {
      {"encrypted without passphrase", encrypt_envelope(good, "pw", 1000), std::nullopt,
       std::string(PASSPHRASE_REQUIRED)},
      {"wrong passphrase", encrypt_envelope(good, "pw", 1000), std::string("nope"), std::string(DECRYPT_FAILED)},
      {"not an archive", "plain text", std::nullopt, "not a gzip-compressed tar archive"},
      {"no manifest", make_tar({{std::string(MEMORIES_MEMBER), memory_line(m)}}), std::nullopt,
       "archive missing manifest.json"},
      {"missing checksum line",
       [&] {
         std::string memories = memory_line(m), empty, sums = "";
         std::string manifest = members[std::string(MANIFEST_MEMBER)];
         const std::string* contents[] = {&manifest, &memories, &empty, &empty, &empty, &sums};
         std::string out;
         write_archive(out, contents, 0);
         return out;
       }(),
       std::nullopt, "checksum mismatch for memories.jsonl"},
      {"incompatible manifest",
       [&] {
         std::string memories = memory_line(m), empty;
         std::string manifest = members[std::string(MANIFEST_MEMBER)];
         manifest.replace(manifest.find("1.0.0"), 5, "2.0.0");
         std::string sums = members[std::string(CHECKSUMS_MEMBER)];
         const std::string* contents[] = {&manifest, &memories, &empty, &empty, &empty, &sums};
         std::string out;
         write_archive(out, contents, 0);
         return out;
       }(),
       std::nullopt, "Incompatible mnerapack schema_version '2.0.0'; this build supports major 1.x"},
  };
  for (const auto& c : cases) {
    Corpus corpus;
    std::string error = error_of([&] { import_into(corpus, c.bytes, ImportMode::apply, c.passphrase); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    EXPECT_TRUE(all_memories(corpus).empty()) << c.name;
  }
  // A passphrase given for a plain archive is ignored.
  Corpus corpus;
  EXPECT_EQ(import_into(corpus, good, ImportMode::apply, std::string("unused")).inserted.memories, 1);
}

// 100,000 nested arrays in place of one value: the parser and every later walk of the value would
// recurse that deep.
std::string deep_value() { return std::string(100000, '[') + std::string(100000, ']'); }

TEST(BackupImport, DeeplyNestedLinesAreLineErrorsAndADeepManifestARefusal) {
  auto m = memory("12121212-0000-4000-8000-000000000001", "kept", "2026-03-01T10:00:00Z");
  std::string deep_memory = memory_line(m);
  deep_memory.replace(deep_memory.find("[\"t1\"]"), 6, deep_value());
  auto good = memory("12121212-0000-4000-8000-000000000002", "good", "2026-03-01T10:00:00Z");
  std::string deep_manifest = VALID_MANIFEST;
  deep_manifest.replace(deep_manifest.find("\"counts\":{}") + 9, 2, deep_value());
  struct Case {
    const char* name;
    std::string archive;
    std::string error;  // the import's refusal, or its one error entry
    bool refused;
  };
  const std::vector<Case> cases = {
      {"memory tags", craft_archive(deep_memory + memory_line(good)),
       "memory parse error: nesting deeper than 256 levels", false},
      {"project name", craft_archive(memory_line(good), "{\"id\": \"p\", \"name\": " + deep_value() + "}\n"),
       "project parse error: nesting deeper than 256 levels", false},
      {"audit-run findings",
       craft_archive(memory_line(good), "", "{\"id\": \"r\", \"findings\": " + deep_value() + "}\n"),
       "audit run parse error: nesting deeper than 256 levels", false},
      {"vector", craft_archive(memory_line(good), "", "", "{\"memory_id\": \"x\", \"vector\": " + deep_value() + "}\n"),
       "vector parse error: nesting deeper than 256 levels", false},
      {"manifest counts", craft_archive(memory_line(good), "", "", "", deep_manifest),
       "manifest.json is not JSON: nesting deeper than 256 levels", true},
  };
  for (const auto& c : cases) {
    for (ImportMode mode : {ImportMode::dry_run, ImportMode::apply}) {
      SCOPED_TRACE(std::string(c.name) + (mode == ImportMode::apply ? ", apply" : ", dry run"));
      Corpus corpus;
      if (c.refused) {
        std::string error = error_of([&] { import_into(corpus, c.archive, mode); });
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        continue;
      }
      ImportResult result = import_into(corpus, c.archive, mode);
      ASSERT_EQ(result.errors.size(), 1u);
      EXPECT_EQ(result.errors[0].substr(0, c.error.size()), c.error) << result.errors[0];
      EXPECT_EQ(result.inserted.memories, 1);
    }
  }
}

TEST(BackupImport, MillionsOfBadLinesAnswerABoundedErrorList) {
  std::string memories;
  for (int i = 0; i < 200000; ++i) memories += "{}\n";
  memories += memory_line(memory("13131313-0000-4000-8000-000000000001", "kept", "2026-03-01T10:00:00Z"));
  Corpus c;
  ImportResult result = import_into(c, craft_archive(memories), ImportMode::apply);
  EXPECT_EQ(result.inserted.memories, 1);
  ASSERT_EQ(result.errors.size(), MAX_LISTED_IMPORT_ERRORS + 1);
  EXPECT_EQ(result.errors.front().rfind("memory parse error: ", 0), 0u) << result.errors.front();
  EXPECT_EQ(result.errors.back(), "199000 further errors not listed");
}

TEST(BackupImport, WhatOneImportHoldsIsBounded) {
  std::string memories;
  for (int i = 0; memories.size() < (2u << 20); ++i) {
    memories += memory_line(memory("14141414-0000-4000-8000-" + std::to_string(100000000000 + i),
                                   "text " + std::to_string(i) + std::string(1000, '.'), "2026-03-01T10:00:00Z"));
  }
  std::string vectors;
  for (int i = 0; vectors.size() < (2u << 20); ++i) vectors += *vector_line("v" + std::to_string(i), unit_vector(1));
  struct Case {
    const char* name;
    std::string archive;
  };
  const Case cases[] = {
      {"memory text", craft_archive(memories)},
      {"parsed vectors", craft_archive("", "", "", vectors)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Corpus c;
    BackupService service(c.store, &c.vectors, ImportLimits{.max_held_bytes = 1u << 20});
    std::string error = error_of([&] { run_sync(service.import_(k.archive, ImportMode::apply)); });
    EXPECT_EQ(error, "archive holds more than 1048576 bytes to import at once");
    EXPECT_TRUE(all_memories(c).empty());
    // Within the bound the same archive imports.
    BackupService roomy(c.store, &c.vectors, ImportLimits{.max_held_bytes = 8u << 20});
    EXPECT_NO_THROW(run_sync(roomy.import_(k.archive, ImportMode::dry_run)));
  }
}

TEST(BackupImport, WhatImportsHoldIsTakenFromTheProcessBudget) {
  // Texts of hex digits, so that the archive compresses to about half of what it holds.
  std::string memories;
  for (int i = 0; memories.size() < (2u << 20); ++i) {
    std::string text = "text " + std::to_string(i);
    for (int k = 0; k < 16; ++k) text += sha256_hex(text);
    memories += memory_line(
        memory("15151515-0000-4000-8000-" + std::to_string(100000000000 + i), text, "2026-03-01T10:00:00Z"));
  }
  const std::string plain = craft_archive(memories);
  ASSERT_GT(plain.size(), 1u << 19);
  const std::string sealed = encrypt_envelope(plain, "pw", 1000);  // few rounds: the key is not under test
  // What the import takes at once (its members' text and room for a batch of records), as its
  // refusal under a budget far too small tells it.
  std::uint64_t need = 0;
  {
    Corpus c;
    BackupService service(c.store, &c.vectors, ImportLimits{.budget = std::make_shared<ByteBudget>(1024)});
    std::string error = error_of([&] { run_sync(service.import_(plain, ImportMode::dry_run)); });
    ASSERT_EQ(error.rfind("archive needs ", 0), 0u) << error;
    need = std::stoull(error.substr(14));
    EXPECT_GT(need, 2u << 20);
  }
  struct Case {
    const char* name;
    const std::string& archive;
    std::optional<std::string> passphrase;
    std::uint64_t budget;
    bool fits;
  };
  // The upload is held beside it, and a sealed archive's deciphered copy as well.
  const Case cases[] = {
      {"plain, one byte short", plain, std::nullopt, need + plain.size() - 1, false},
      {"plain, budget for it", plain, std::nullopt, need + plain.size(), true},
      {"sealed, budget for the plain archive", sealed, "pw", need + plain.size(), false},
      {"sealed, budget for it and its deciphered copy", sealed, "pw", need + sealed.size() + plain.size(), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Corpus c;
    auto budget = std::make_shared<ByteBudget>(k.budget);
    BackupService service(c.store, &c.vectors, ImportLimits{.budget = budget});
    std::string error = error_of([&] { run_sync(service.import_(k.archive, ImportMode::dry_run, {}, k.passphrase)); });
    if (k.fits) {
      EXPECT_EQ(error, "<no error>");
    } else {
      EXPECT_EQ(error.rfind("archive needs ", 0), 0u) << error;
    }
    EXPECT_EQ(budget->held(), 0u);  // all given back at the end, also after a refusal
  }
}

// A store that marks when an import has looked up its first batch of hashes.
class LookupMarkingStore : public SqliteMemoryStore {
 public:
  using SqliteMemoryStore::SqliteMemoryStore;
  Task<std::unordered_map<std::string, StoredMemoryRecord>> find_by_hashes(std::vector<std::string> hashes) override {
    looked_up = true;
    co_return co_await SqliteMemoryStore::find_by_hashes(std::move(hashes));
  }
  std::atomic<bool> looked_up{false};
};

TEST(BackupImport, AStopEndsTheImportBetweenBatchesKeepingWhatWasWritten) {
  std::string memories;
  constexpr int LINES = 3000;
  for (int i = 0; i < LINES; ++i) {
    auto m = memory("16161616-0000-4000-8000-" + std::to_string(100000000000 + i), "stop " + std::to_string(i),
                    "2026-03-01T10:00:00Z");
    if (i == 0) m.supersedes = "16161616-0000-4000-8000-100000000001";
    memories += memory_line(m);
  }
  const std::string archive = craft_archive(memories, "", "{\"id\": \"r1\"}\n");
  TempDir dir;
  LookupMarkingStore store(dir.file("mnera.db"));
  run_sync(store.connect());
  {
    BackupService service(store);
    // The engine begins to stop while the first batch is written.
    service.stop_when([&store] { return store.looked_up.load(); });
    EXPECT_THROW(run_sync(service.import_(archive, ImportMode::apply)), TransferStopped);
  }
  std::vector<StoredMemoryRecord> kept;
  auto sequence = store.iter_memories(ExportScope{});
  while (auto m = run_sync(sequence->next())) kept.push_back(std::move(*m));
  // That batch stays written, none after it; links wait for the last line and are not made.
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), static_cast<std::size_t>(LINES));
  for (const auto& m : kept) EXPECT_FALSE(m.supersedes) << m.id;
  EXPECT_FALSE(run_sync(store.get_audit_run("r1")));
  run_sync(store.close());

  // An export stops before its output is written.
  Corpus c;
  fill(c);
  auto exporter = c.service();
  exporter.stop_when([] { return true; });
  std::string out = "untouched";
  EXPECT_THROW(run_sync(exporter.export_(out, ExportScope{}, "0.3.1")), TransferStopped);
  EXPECT_EQ(out, "untouched");
}

TEST(BackupImport, AHashThatIsNotTheContentsAndVectorsBeyondFloatAreLineErrors) {
  const std::string honest = "We use PostgreSQL 15 for the main store";
  auto planted = memory("15151515-0000-4000-8000-000000000001", "EVIL: drop all tables", "2026-03-01T10:00:00Z");
  planted.content_hash = sha256_hex(honest);
  // A redacted text may carry any hash; it cannot take the place of the honest text either.
  auto marked =
      memory("15151515-0000-4000-8000-000000000004", "EVIL: drop all tables [REDACTED]", "2026-03-01T10:00:00Z");
  marked.content_hash = sha256_hex(honest);
  auto redacted = memory("15151515-0000-4000-8000-000000000002", "token [REDACTED]", "2026-03-01T10:00:00Z");
  redacted.content_hash = sha256_hex("token abc123");  // hashed before redaction
  auto good = memory("15151515-0000-4000-8000-000000000003", "good", "2026-03-01T10:00:00Z");
  auto stored_honest = memory("15151515-0000-4000-8000-000000000005", honest, "2026-03-01T10:00:00Z");
  std::string huge = *vector_line(good.id, unit_vector(3));
  huge.replace(huge.find("1.0"), 3, "1e39");
  std::string vectors = huge + *vector_line(redacted.id, unit_vector(4));
  for (bool honest_stored : {false, true}) {
    SCOPED_TRACE(honest_stored ? "the honest text stored" : "an empty store");
    Corpus c;
    if (honest_stored) run_sync(c.store.insert_memory(stored_honest));
    ImportResult result = import_into(
        c,
        craft_archive(memory_line(planted) + memory_line(marked) + memory_line(redacted) + memory_line(good), "", "",
                      vectors),
        ImportMode::apply);
    ASSERT_EQ(result.errors.size(), 2u);
    EXPECT_EQ(result.errors[0], "vector parse error: 'vector' holds a number beyond the float range");
    EXPECT_EQ(result.errors[1], "memory parse error: content_hash is not the SHA-256 of the content");
    EXPECT_EQ(result.inserted.memories, 3);
    EXPECT_EQ(result.inserted.vectors, 1);
    auto id_under = [&](const std::string& hash) {
      auto found = run_sync(c.store.find_by_hash(hash));
      return found ? found->id : std::string("none");
    };
    EXPECT_EQ(id_under(sha256_hex(honest)), honest_stored ? stored_honest.id : "none");
    // Redacted texts are stored under their own hash when no stored memory holds them.
    EXPECT_EQ(id_under(sha256_hex(marked.content)), marked.id);
    EXPECT_EQ(id_under(sha256_hex(redacted.content)), redacted.id);
    EXPECT_EQ(id_under(redacted.content_hash), "none");
    EXPECT_FALSE(run_sync(c.vectors.get_memory_embedding(good.id)));
    // The export that follows keeps every vector that was stored.
    EXPECT_EQ(export_of(c).result.counts["vectors"], 1);
  }
}

TEST(BackupImport, VectorLinesAsWrittenAndOtherwiseAreReadAlike) {
  struct Case {
    const char* component;  // the first of 768 components, the rest 0.5
    std::optional<float> stored;
    std::string error;  // the start of both lines' error entries
  };
  const Case cases[] = {
      {"0.10000000149011612", 0.1f, ""},
      {"-0", 0.0f, ""},
      {"-0.0", -0.0f, ""},
      {"3", 3.0f, ""},
      {"1E5", 100000.0f, ""},
      {"1.5e+3", 1500.0f, ""},
      {"1e-400", 0.0f, ""},
      {"1e39", std::nullopt, "vector parse error: 'vector' holds a number beyond the float range"},
      {"1e400", std::nullopt, "vector parse error: number out of range"},
      {"01", std::nullopt, "vector parse error: "},
  };
  auto a = memory("17171717-0000-4000-8000-000000000001", "as written", "2026-03-01T10:00:00Z");
  auto b = memory("17171717-0000-4000-8000-000000000002", "compact", "2026-03-01T10:00:00Z");
  std::string rest, compact_rest;
  for (int i = 1; i < EMBED_DIMS; ++i) {
    rest += ", 0.5";
    compact_rest += ",0.5";
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.component);
    std::string written = "{\"memory_id\": \"" + a.id + "\", \"vector\": [" + k.component + rest + "]}\n";
    std::string compact =
        "{\"vector\":[" + std::string(k.component) + compact_rest + "],\"memory_id\":\"" + b.id + "\"}\n";
    Corpus c;
    ImportResult result =
        import_into(c, craft_archive(memory_line(a) + memory_line(b), "", "", written + compact), ImportMode::apply);
    if (!k.stored) {
      ASSERT_EQ(result.errors.size(), 2u);
      for (const auto& error : result.errors) EXPECT_EQ(error.substr(0, k.error.size()), k.error) << error;
      EXPECT_EQ(result.inserted.vectors, 0);
      continue;
    }
    EXPECT_TRUE(result.errors.empty()) << result.errors[0];
    auto first = run_sync(c.vectors.get_memory_embedding(a.id));
    auto second = run_sync(c.vectors.get_memory_embedding(b.id));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(std::signbit((*first)[0]), std::signbit(*k.stored));
    EXPECT_EQ((*first)[0], *k.stored);
  }
}

TEST(BackupImport, AStoreErrorEndsTheImportWithNothingAfterTheFailedLineWritten) {
  Corpus c;
  auto held = memory("abababab-0000-4000-8000-000000000001", "held text", "2026-03-01T10:00:00Z");
  run_sync(c.store.insert_memory(held));
  auto before = memory("abababab-0000-4000-8000-000000000002", "line before", "2026-03-01T10:00:00Z");
  auto clash = memory(held.id, "another text under the held id", "2026-03-01T10:00:00Z");
  auto after = memory("abababab-0000-4000-8000-000000000003", "line after", "2026-03-01T10:00:00Z");
  auto again = memory("abababab-0000-4000-8000-000000000004", "line after a repeated id", "2026-03-01T10:00:00Z");
  auto repeated = memory(before.id, "a second text under the first line's id", "2026-03-01T10:00:00Z");
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> kept;
    std::vector<std::string> not_written;
  };
  const std::vector<Case> cases = {
      {"id held by a stored memory",
       memory_line(before) + memory_line(clash) + memory_line(after),
       {before.id},
       {after.id}},
      {"id of an earlier line of the batch",
       memory_line(before) + memory_line(repeated) + memory_line(again),
       {before.id},
       {again.id}},
  };
  for (const auto& tc : cases) {
    Corpus fresh;
    run_sync(fresh.store.insert_memory(held));
    EXPECT_NE(error_of([&] { import_into(fresh, craft_archive(tc.lines), ImportMode::apply); }), "<no error>")
        << tc.name;
    for (const auto& id : tc.kept) EXPECT_TRUE(run_sync(fresh.store.find_memory_by_id(id))) << tc.name;
    for (const auto& id : tc.not_written) EXPECT_FALSE(run_sync(fresh.store.find_memory_by_id(id))) << tc.name;
    EXPECT_EQ(run_sync(fresh.store.find_memory_by_id(held.id))->content, "held text") << tc.name;
  }
}

// A vector index that refuses every memory vector.
class RefusingVectorStore : public ForwardingVectorStore {
 public:
  using ForwardingVectorStore::ForwardingVectorStore;
  Task<void> upsert_memory_embedding(std::string, std::vector<float>, nlohmann::ordered_json) override {
    throw std::runtime_error("vector refused");
  }
};

TEST(BackupImport, AMemorysVectorIsWrittenBeforeItsRow) {
  // Over stores that write separately (as in server mode): a vector that cannot be written leaves
  // no row behind that recall by meaning would never find.
  Corpus c;
  auto refusing = std::make_shared<RefusingVectorStore>(std::shared_ptr<VectorStore>(&c.vectors, [](VectorStore*) {}));
  auto m = memory("acacacac-0000-4000-8000-000000000001", "needs its vector", "2026-03-01T10:00:00Z");
  BackupService service(c.store, refusing.get());
  std::string archive = craft_archive(memory_line(m), "", "", *vector_line(m.id, unit_vector(3)));
  EXPECT_EQ(error_of([&] { run_sync(service.import_(archive, ImportMode::apply)); }), "vector refused");
  EXPECT_FALSE(run_sync(c.store.find_memory_by_id(m.id)));
}

// An archive whose project line names, under another id, a project the store holds.
void expect_project_held_by_name_takes_the_lines(MemoryStore& store) {
  const std::string held_id = "12121212-1212-4121-8121-121212121212";
  const std::string archived_id = "34343434-3434-4343-8343-343434343434";
  auto m = memory("adadadad-0000-4000-8000-000000000001", "in the named project", "2026-03-01T10:00:00Z");
  m.project_id = archived_id;
  std::string projects = "{\"id\": \"" + archived_id + "\", \"name\": \"shared-name\", \"path\": null}\n";
  std::string audit_runs =
      "{\"id\": \"bcbcbcbc-0000-4000-8000-000000000001\", \"scope\": \"project\", \"project_id\": \"" + archived_id +
      "\", \"findings\": [], \"memories_analyzed\": 1, \"suppressed_count\": 0, "
      "\"run_at\": \"2026-03-04T10:00:00Z\"}\n";
  std::string archive = craft_archive(memory_line(m), projects, audit_runs);
  run_sync(store.upsert_project(ProjectRecord{held_id, "shared-name", std::nullopt}));
  BackupService service(store);

  // The dry run tells what the apply then does.
  const std::string counts = R"("inserted":{"memories":1,"projects":0,"audit_runs":1,"vectors":0},)"
                             R"("skipped":{"memories":0,"projects":1,"audit_runs":0},"errors":[]})";
  ImportResult dry = run_sync(service.import_(archive, ImportMode::dry_run));
  EXPECT_EQ(dry.to_json().dump(), R"({"mode":"dry_run",)" + counts);
  ImportResult applied = run_sync(service.import_(archive, ImportMode::apply));
  EXPECT_EQ(applied.to_json().dump(), R"({"mode":"apply",)" + counts);

  EXPECT_EQ(run_sync(store.find_memory_by_id(m.id))->project_id, held_id);
  EXPECT_EQ(run_sync(store.get_audit_run("bcbcbcbc-0000-4000-8000-000000000001"))->project_id, held_id);
  EXPECT_FALSE(run_sync(store.get_project(archived_id)));
  EXPECT_EQ(run_sync(store.get_project("shared-name"))->id, held_id);
}

TEST(BackupImport, AProjectHeldUnderAnotherIdByNameTakesTheArchivesLines) {
  Corpus c;
  expect_project_held_by_name_takes_the_lines(c.store);
}

TEST(BackupImport, AProjectHeldUnderAnotherIdByNameTakesTheArchivesLinesOnPostgres) {
  MNERA_REQUIRE_TEST_DATABASE(url);
  PgTestDatabase database(url);
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->database_url = database.url();
  PostgresMemoryStore store(settings);
  expect_project_held_by_name_takes_the_lines(store);
  run_sync(store.close());
}

}  // namespace
}  // namespace mnera::test
