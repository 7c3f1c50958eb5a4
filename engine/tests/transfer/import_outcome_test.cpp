// What an import answers and holds, over real stores: a dry run tells exactly what the apply of
// the same archive does (on SQLite and on Postgres), lines that no record needs are refused before
// they are parsed, times that are no times are line errors, and what an import holds is taken
// from the process's budget before it holds it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "store/postgres/postgres_store.h"
#include "support/pg_test_database.h"
#include "transfer/archive_format.h"
#include "transfer/archive_test_util.h"
#include "transfer/backup_corpus.h"
#include "transfer/import_queue.h"

namespace mnera::test {
namespace import_outcome {  // named: the area's files are compiled together

std::string vector_of(const StoredMemoryRecord& m, std::size_t axis) { return *vector_line(m.id, unit_vector(axis)); }

// A memory store and a vector index, fresh for each case.
struct Stores {
  virtual ~Stores() = default;
  virtual MemoryStore& store() = 0;
  virtual VectorStore& vectors() = 0;
};

struct SqliteStores : Stores {
  Corpus corpus;
  MemoryStore& store() override { return corpus.store; }
  VectorStore& vectors() override { return corpus.vectors; }
};

struct PostgresStores : Stores {
  explicit PostgresStores(const std::string& template_url) : database(template_url), pg(settings_for(database.url())) {}
  ~PostgresStores() override { run_sync(pg.close()); }
  static std::shared_ptr<MneraEngineSettings> settings_for(const std::string& url) {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->database_url = url;
    return settings;
  }
  MemoryStore& store() override { return pg; }
  VectorStore& vectors() override { return corpus.vectors; }
  PgTestDatabase database;
  PostgresMemoryStore pg;
  Corpus corpus;  // its vector index
};

// The answer of an import as text: the result without its mode, or the error that ended it.
std::string outcome(Stores& s, const std::string& archive, ImportMode mode) {
  BackupService service(s.store(), &s.vectors());
  std::string text;
  std::string error = test::error_of([&] {
    ojson result = run_sync(service.import_(archive, mode)).to_json();
    result.erase("mode");
    text = result.dump();
  });
  return error == "<no error>" ? text : "error: " + error;
}

// Every memory, project and audit run and vector the stores hold, as text.
std::string contents_of(Stores& s, const std::vector<std::string>& ids) {
  std::string out;
  auto memories = s.store().iter_memories(ExportScope{});
  while (auto m = run_sync(memories->next())) out += m->to_json().dump() + "\n";
  auto projects = s.store().iter_projects(ExportScope{});
  while (auto p = run_sync(projects->next())) out += p->to_json().dump() + "\n";
  auto runs = s.store().iter_audit_runs(ExportScope{});
  while (auto r = run_sync(runs->next())) out += r->to_json().dump() + "\n";
  for (const auto& id : ids) {
    if (auto v = run_sync(s.vectors().get_memory_embedding(id))) out += id + " has a vector\n";
  }
  return out;
}

struct Shape {
  const char* name;
  std::function<void(Stores&)> before;  // what the stores hold first
  std::string archive;
  std::vector<std::string> vector_ids;  // whose vectors to compare
};

std::vector<Shape> shapes() {
  auto held = memory("c1c1c1c1-0000-4000-8000-000000000001", "held text", "2026-03-01T10:00:00Z");
  auto a = memory("c1c1c1c1-0000-4000-8000-000000000002", "first line", "2026-03-01T10:00:00Z");
  auto b = memory("c1c1c1c1-0000-4000-8000-000000000003", "second line", "2026-03-01T10:00:00Z");
  auto same_as_a = memory("c1c1c1c1-0000-4000-8000-000000000004", "first line", "2026-03-01T11:00:00Z");
  auto held_again = memory("c1c1c1c1-0000-4000-8000-000000000005", "held text", "2026-03-01T11:00:00Z");
  auto on_held_id = memory(held.id, "another text under the held id", "2026-03-01T10:00:00Z");
  auto on_a_id = memory(a.id, "another text under the first line's id", "2026-03-01T10:00:00Z");
  auto bad_time = memory("c1c1c1c1-0000-4000-8000-000000000006", "bad time", "2026-03-01T10:00:00Z");
  bad_time.created_at = "yesterday";
  auto insert_held = [held](Stores& s) {
    run_sync(s.store().insert_memory(held));
    run_sync(s.vectors().upsert_memory_embedding(held.id, unit_vector(9), ojson::object()));
  };
  // Lines enough to span three batches, the last repeating the first's text.
  std::string many;
  std::vector<std::string> many_ids;
  for (int i = 0; i < 1100; ++i) {
    auto m = memory("c2c2c2c2-0000-4000-8000-" + std::to_string(100000000000 + i), "line " + std::to_string(i),
                    "2026-03-01T10:00:00Z");
    many += memory_line(m);
    if (i == 0) many_ids.push_back(m.id);
  }
  auto repeat = memory("c2c2c2c2-0000-4000-8000-200000000000", "line 0", "2026-03-01T10:00:00Z");
  many += memory_line(repeat);
  const std::string project =
      R"({"id": "d1d1d1d1-0000-4000-8000-000000000001", "name": "alpha", "path": null, "created_at": null})";
  const std::string project_again =
      R"({"id": "d1d1d1d1-0000-4000-8000-000000000002", "name": "alpha", "path": null, "created_at": null})";
  const std::string run = R"({"id": "e1e1e1e1-0000-4000-8000-000000000001", "scope": "global", "project_id": null, )"
                          R"("findings": [], "memories_analyzed": 1, "suppressed_count": 0, )"
                          R"("run_at": "2026-03-04T10:00:00Z"})";
  // Project and audit-run ids are UUIDs, as the server store requires of them.
  return {
      {"a corpus the stores lack, with vectors",
       {},
       craft_archive(memory_line(a) + memory_line(b), project + "\n", run + "\n", vector_of(a, 1) + vector_of(b, 2)),
       {a.id, b.id}},
      {"everything held already", insert_held, craft_archive(memory_line(held), "", "", vector_of(held, 3)), {held.id}},
      {"a held text under another id, with its vector",
       insert_held,
       craft_archive(memory_line(held_again) + memory_line(a), "", "", vector_of(held_again, 4) + vector_of(a, 1)),
       {held.id, held_again.id, a.id}},
      {"one text twice, a vector for each line",
       {},
       craft_archive(memory_line(a) + memory_line(same_as_a), "", "", vector_of(a, 1) + vector_of(same_as_a, 2)),
       {a.id, same_as_a.id}},
      {"one text in the first and the last of three batches",
       {},
       craft_archive(many, "", "", vector_of(repeat, 5)),
       many_ids},
      {"the second line on a held id",
       insert_held,
       craft_archive(memory_line(a) + memory_line(on_held_id) + memory_line(b)),
       {a.id, b.id}},
      {"two lines on one id", {}, craft_archive(memory_line(a) + memory_line(on_a_id) + memory_line(b)), {a.id}},
      {"projects and audit runs repeated, a project named twice",
       {},
       craft_archive("", project + "\n" + project + "\n" + project_again + "\n", run + "\n" + run + "\n"),
       {}},
      {"a project line without a name",
       {},
       craft_archive(memory_line(a), "{\"id\": \"d1d1d1d1-0000-4000-8000-000000000003\"}\n" + project + "\n"),
       {a.id}},
      {"an audit run without its counts",
       {},
       craft_archive(memory_line(a), "", "{\"id\": \"e1e1e1e1-0000-4000-8000-000000000002\"}\n" + run + "\n"),
       {a.id}},
      {"lines that do not parse",
       {},
       craft_archive("{}\n" + memory_line(bad_time) + memory_line(a), "[1]\n", "{x\n", "{\"memory_id\": 1}\n"),
       {a.id}},
  };
}

void expect_dry_runs_tell_what_applies_do(const std::function<std::unique_ptr<Stores>()>& fresh) {
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    auto stores = fresh();
    if (shape.before) shape.before(*stores);
    const std::string before = contents_of(*stores, shape.vector_ids);
    const std::string dry = outcome(*stores, shape.archive, ImportMode::dry_run);
    EXPECT_EQ(contents_of(*stores, shape.vector_ids), before) << "the dry run wrote";
    const std::string applied = outcome(*stores, shape.archive, ImportMode::apply);
    EXPECT_EQ(dry, applied);
    // An archive applied again finds everything its first apply stored.
    if (applied.rfind("error: ", 0) != 0) {
      EXPECT_EQ(outcome(*stores, shape.archive, ImportMode::dry_run),
                outcome(*stores, shape.archive, ImportMode::apply));
    }
  }
}

TEST(ImportOutcome, ADryRunTellsWhatTheApplyDoes) {
  expect_dry_runs_tell_what_applies_do([] { return std::make_unique<SqliteStores>(); });
}

TEST(ImportOutcome, ADryRunTellsWhatTheApplyDoesOnPostgres) {
  MNERA_REQUIRE_TEST_DATABASE(url);
  expect_dry_runs_tell_what_applies_do([url] { return std::make_unique<PostgresStores>(url); });
}

TEST(ImportOutcome, SkippedMemoriesTakeTheArchivedVectorAndCountIt) {
  // A held text's memory receives the archive's vector in place of its own, and the dry run says so.
  SqliteStores s;
  auto held = memory("c3c3c3c3-0000-4000-8000-000000000001", "held", "2026-03-01T10:00:00Z");
  run_sync(s.store().insert_memory(held));
  run_sync(s.vectors().upsert_memory_embedding(held.id, unit_vector(1), ojson::object()));
  const std::string archive = craft_archive(memory_line(held), "", "", vector_of(held, 2));
  const std::string counts = R"({"inserted":{"memories":0,"projects":0,"audit_runs":0,"vectors":1},)"
                             R"("skipped":{"memories":1,"projects":0,"audit_runs":0},"errors":[]})";
  EXPECT_EQ(outcome(s, archive, ImportMode::dry_run), counts);
  EXPECT_EQ(run_sync(s.vectors().get_memory_embedding(held.id)), unit_vector(1));
  EXPECT_EQ(outcome(s, archive, ImportMode::apply), counts);
  EXPECT_EQ(run_sync(s.vectors().get_memory_embedding(held.id)), unit_vector(2));
}

TEST(ImportOutcome, ATimeThatIsNoTimeIsALineErrorAndNothingAfterItIsLost) {
  struct Case {
    const char* field;
    std::function<void(StoredMemoryRecord&)> spoil;
  };
  const Case cases[] = {
      {"created_at", [](StoredMemoryRecord& m) { m.created_at = "not a date"; }},
      {"updated_at", [](StoredMemoryRecord& m) { m.updated_at = "2026-02-30T10:00:00Z"; }},
      {"last_accessed_at", [](StoredMemoryRecord& m) { m.last_accessed_at = "10:00"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    SqliteStores s;
    auto before = memory("c4c4c4c4-0000-4000-8000-000000000001", "before", "2026-03-01T10:00:00Z");
    auto spoiled = memory("c4c4c4c4-0000-4000-8000-000000000002", "spoiled", "2026-03-01T10:00:00Z");
    auto after = memory("c4c4c4c4-0000-4000-8000-000000000003", "after", "2026-03-01T10:00:00Z");
    c.spoil(spoiled);
    BackupService service(s.store(), &s.vectors());
    ImportResult result = run_sync(service.import_(
        craft_archive(memory_line(before) + memory_line(spoiled) + memory_line(after)), ImportMode::apply));
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind("memory parse error: ", 0), 0u) << result.errors[0];
    EXPECT_NE(result.errors[0].find(c.field), std::string::npos) << result.errors[0];
    EXPECT_EQ(result.inserted.memories, 2);
    EXPECT_TRUE(run_sync(s.store().find_memory_by_id(after.id)));
    EXPECT_FALSE(run_sync(s.store().find_memory_by_id(spoiled.id)));
  }
  // An audit run's time is checked before anything of its line is written, in both modes alike.
  SqliteStores s;
  const std::string run = R"({"id": "r1", "scope": "global", "project_id": null, "findings": [], )"
                          R"("memories_analyzed": 1, "suppressed_count": 0, "run_at": "soon"})";
  const std::string archive = craft_archive("", "", run + "\n");
  EXPECT_EQ(outcome(s, archive, ImportMode::dry_run), "error: audit run line whose run_at is not a time: r1");
  EXPECT_EQ(outcome(s, archive, ImportMode::apply), "error: audit run line whose run_at is not a time: r1");
}

TEST(ImportOutcome, LinesNoRecordNeedsAreRefusedBeforeTheyAreParsed) {
  auto good = memory("c5c5c5c5-0000-4000-8000-000000000001", "good", "2026-03-01T10:00:00Z");
  // Empty objects: each a JSON value of about 64 bytes parsed out of 3 bytes of line.
  const std::string wide = "{\"id\":\"w1\",\"x\":[" + repeated("{}", MAX_ARCHIVE_LINE_VALUES) + "]}";
  const std::string long_text =
      memory_line(memory("c5c5c5c5-0000-4000-8000-000000000002", std::string(8192, 'x'), "2026-03-01T10:00:00Z"));
  const std::string wide_vector =
      "{\"memory_id\": \"v\", \"vector\": [" + repeated("0", MAX_VECTOR_LINE_BYTES / 2) + "]}";
  const std::string values = "line would make " + std::to_string(MAX_ARCHIVE_LINE_VALUES + 5) +
                             " JSON values, more than the " + std::to_string(MAX_ARCHIVE_LINE_VALUES) +
                             " a record line may hold";
  struct Case {
    const char* name;
    std::string archive;
    std::size_t max_line_bytes;
    std::string error;
  };
  const Case cases[] = {
      {"a wide memory line", craft_archive(wide + "\n" + memory_line(good)), MAX_ARCHIVE_LINE_BYTES,
       "memory parse error: " + values},
      {"a wide project line", craft_archive(memory_line(good), wide + "\n"), MAX_ARCHIVE_LINE_BYTES,
       "project parse error: " + values},
      {"a wide audit-run line", craft_archive(memory_line(good), "", wide + "\n"), MAX_ARCHIVE_LINE_BYTES,
       "audit run parse error: " + values},
      {"a memory line longer than any memory needs", craft_archive(long_text + memory_line(good)), 4096,
       "memory parse error: line of " + std::to_string(long_text.size() - 1) +
           " bytes is longer than the 4096 bytes a record line may hold"},
      {"a vector line longer than any vector needs", craft_archive(memory_line(good), "", "", wide_vector + "\n"),
       MAX_ARCHIVE_LINE_BYTES,
       "vector parse error: line of " + std::to_string(wide_vector.size()) + " bytes is longer than the " +
           std::to_string(MAX_VECTOR_LINE_BYTES) + " bytes a vector line may hold"},
  };
  for (const auto& c : cases) {
    for (ImportMode mode : {ImportMode::dry_run, ImportMode::apply}) {
      SCOPED_TRACE(std::string(c.name) + (mode == ImportMode::apply ? ", apply" : ", dry run"));
      SqliteStores s;
      BackupService service(s.store(), &s.vectors(), ImportLimits{.max_line_bytes = c.max_line_bytes});
      ImportResult result = run_sync(service.import_(c.archive, mode));
      ASSERT_EQ(result.errors.size(), 1u);
      EXPECT_EQ(result.errors[0], c.error);
      EXPECT_EQ(result.inserted.memories, 1);
    }
  }
}

// A memory member of `lines` lines of about `line_bytes` each, of distinct texts.
std::string memory_lines(int lines, std::size_t line_bytes, std::string_view id_prefix) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    std::string text = "text " + std::to_string(i) + " ";
    for (int k = 0; text.size() < line_bytes; ++k) text += sha256_hex(std::to_string(i) + ":" + std::to_string(k));
    text.resize(line_bytes);
    out += memory_line(memory(std::string(id_prefix) + std::to_string(100000000000 + i), text, "2026-03-01T10:00:00Z"));
  }
  return out;
}

TEST(ImportOutcome, WhatAnImportHoldsIsTakenBeforeItIsHeld) {
  // Sixteen lines of 256 KiB: the records of a batch are held beside the member's text.
  const std::string archive = craft_archive(memory_lines(16, 256 << 10, "c6c6c6c6-0000-4000-8000-"));
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t held_by_others;
    std::string error;
  };
  const Case cases[] = {
      {"more than the budget could ever give", 6u << 20, 0,
       "archive needs "},  // ImportTooLarge, before any member is read
      {"room for it", 32u << 20, 0, "<no error>"},
      {"room, but held by another request now", 32u << 20, 28u << 20,
       "the engine holds its limit of 33554432 bytes for requests in flight; try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteStores s;
    auto budget = std::make_shared<ByteBudget>(c.limit);
    ByteBudget::Share other(budget);
    other.grow(c.held_by_others);
    // Watches the budget while the batches are written, from the store's side.
    BackupService service(s.store(), &s.vectors(), ImportLimits{.budget = budget});
    std::string error = test::error_of([&] { run_sync(service.import_(archive, ImportMode::apply)); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    if (c.error != "<no error>") {
      EXPECT_TRUE(all_memories(s.corpus).empty());
    }
    EXPECT_EQ(budget->held(), c.held_by_others);  // all given back at the end, also after a refusal
  }
}

// A store that notes the most the budget held while memories were inserted.
class BudgetWatchingStore : public SqliteMemoryStore {
 public:
  BudgetWatchingStore(const std::string& path, std::shared_ptr<ByteBudget> budget)
      : SqliteMemoryStore(path), budget_(std::move(budget)) {}
  Task<std::unordered_map<std::string, StoredMemoryRecord>> find_by_hashes(std::vector<std::string> hashes) override {
    most_held = std::max(most_held, budget_->held());
    co_return co_await SqliteMemoryStore::find_by_hashes(std::move(hashes));
  }
  std::uint64_t most_held = 0;

 private:
  std::shared_ptr<ByteBudget> budget_;
};

TEST(ImportOutcome, TheRecordsOfABatchAreCountedBesideTheMembersReader) {
  // Eight lines of 1 MiB: once parsed, a batch (of two such lines) holds its records and their
  // copies (a line's record, and its copy among the writes, at least) beside the reader of the
  // spooled member (a block and the longest line); the budget must show them while the batch is
  // written.
  const std::string memories = memory_lines(8, 1 << 20, "c7c7c7c7-0000-4000-8000-");
  const std::string archive = craft_archive(memories);
  TempDir dir;
  auto budget = std::make_shared<ByteBudget>(256u << 20);
  BudgetWatchingStore store(dir.file("mnera.db"), budget);
  run_sync(store.connect());
  BackupService service(store, nullptr, ImportLimits{.budget = budget});
  ImportResult result = run_sync(service.import_(archive, ImportMode::apply));
  EXPECT_EQ(result.inserted.memories, 8);
  EXPECT_GE(store.most_held, 2 * (1u << 20) + 2 * 2 * (1u << 20));
  EXPECT_EQ(budget->held(), 0u);
  run_sync(store.close());
}

TEST(ImportOutcome, ImportsThatCannotRunTogetherTakeTurns) {
  asio::io_context loop;
  auto budget = std::make_shared<ByteBudget>(100);
  ImportQueue queue(budget, /*max_waiting=*/1, std::chrono::seconds(60));
  std::vector<std::string> events;
  std::optional<ByteBudget::Share> first;
  auto admit = [&](std::string name, std::uint64_t bytes, std::uint64_t beside) -> Task<void> {
    try {
      ByteBudget::Share share = co_await queue.admit(bytes, beside, {});
      events.push_back(name + " admitted, budget holds " + std::to_string(budget->held()));
      if (name == "first") first = std::move(share);
    } catch (const std::exception& e) {
      events.push_back(name + ": " + e.what());
    }
  };
  asio::co_spawn(loop, admit("first", 60, 0), asio::detached);
  asio::co_spawn(loop, admit("second", 60, 0), asio::detached);
  asio::co_spawn(loop, admit("third", 10, 0), asio::detached);
  asio::co_spawn(loop, admit("fourth", 60, 50), asio::detached);
  loop.poll();
  // The second waits its turn; behind it there is no room to wait, though the budget has room for
  // the third: it would pass the one waiting before it. The fourth could never fit beside its upload.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "first admitted, budget holds 60",
                        "third: the engine holds its limit of 100 bytes for requests in flight; try again later",
                        "fourth: archive needs 60 bytes to import, more than the 100 bytes the engine holds for "
                        "requests in flight",
                    }));
  EXPECT_EQ(queue.waiting(), 1u);
  first.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (events.size() < 4 && std::chrono::steady_clock::now() < deadline) loop.run_one_for(std::chrono::seconds(1));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], "second admitted, budget holds 60");
  EXPECT_EQ(queue.waiting(), 0u);
  EXPECT_EQ(budget->held(), 0u);
}

TEST(ImportOutcome, OneClientsImportsNeverFillTheQueue) {
  asio::io_context loop;
  // 100 bytes, 20 of them kept for small bodies: an import may be given 80 at most.
  auto budget = std::make_shared<ByteBudget>(100, 20);
  ImportQueue queue(budget, /*max_waiting=*/8, std::chrono::seconds(60));
  std::vector<std::string> events;
  std::vector<ByteBudget::Share> admitted;
  auto admit = [&](std::string name, std::string client, std::uint64_t bytes) -> Task<void> {
    try {
      admitted.push_back(co_await queue.admit(bytes, 0, {}, client));
      events.push_back(name + " admitted");
    } catch (const ImportTooLarge& e) {
      events.push_back(name + ": too large");
    } catch (const BudgetExceeded& e) {
      events.push_back(name + ": busy");
    }
  };
  // What lies between the budget less its reserve and the whole budget never fits: refused at once.
  asio::co_spawn(loop, admit("between", "other", 90), asio::detached);
  // One client's dry runs: the first runs, two wait, the rest are told to come back later.
  for (int i = 0; i < 9; ++i) {
    asio::co_spawn(loop, admit("hostile " + std::to_string(i), "hostile", 60), asio::detached);
  }
  // Another client still finds a place to wait.
  asio::co_spawn(loop, admit("other", "other", 60), asio::detached);
  loop.poll();
  std::vector<std::string> expected = {"between: too large", "hostile 0 admitted"};
  for (int i = 3; i < 9; ++i) expected.push_back("hostile " + std::to_string(i) + ": busy");
  EXPECT_EQ(events, expected);
  EXPECT_EQ(queue.waiting(), 3u);
  admitted.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (events.size() < expected.size() + 1 && std::chrono::steady_clock::now() < deadline) {
    loop.run_one_for(std::chrono::seconds(1));
  }
  ASSERT_EQ(events.size(), expected.size() + 1);
  EXPECT_EQ(events.back(), "hostile 1 admitted");
}

}  // namespace import_outcome
}  // namespace mnera::test
