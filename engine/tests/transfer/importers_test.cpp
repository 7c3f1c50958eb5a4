#include "transfer/importers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/ids.h"
#include "support/test_support.h"
#include "transfer/instruction_reader.h"

namespace mnera {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

// The parts of a draft that the file decides.
struct Expected {
  std::string content;
  std::string type;
  double importance;
  std::vector<std::string> tags;
};

void expect_drafts(const std::vector<MemoryDraft>& drafts, const std::vector<Expected>& expected,
                   const std::string& agent) {
  ASSERT_EQ(drafts.size(), expected.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    SCOPED_TRACE("draft " + std::to_string(i) + ": " + expected[i].content);
    EXPECT_EQ(drafts[i].content, expected[i].content);
    EXPECT_EQ(drafts[i].memory_type, expected[i].type);
    EXPECT_DOUBLE_EQ(drafts[i].importance, expected[i].importance);
    EXPECT_EQ(drafts[i].tags, expected[i].tags);
    EXPECT_EQ(drafts[i].source_agent, agent);
    EXPECT_FALSE(drafts[i].project_id.has_value());
    EXPECT_EQ(drafts[i].content_hash, sha256_hex(drafts[i].content));
  }
}

TEST(InstructionFiles, BulletsSectionsAndMarkers) {
  using Tags = std::vector<std::string>;
  const Tags base{"imported", "claude-md"};
  auto with = [&](std::string slug) {
    Tags t = base;
    t.push_back(std::move(slug));
    return t;
  };
  struct Case {
    const char* label;
    std::string text;
    std::vector<Expected> expected;
  };
  const Case cases[] = {
      {"bullets before the first heading carry no section",
       "- first\n# Rules\n- second\n",
       {{"first", "fact", 0.6, base}, {"second", "fact", 0.6, with("rules")}}},
      {"bullet markers",
       "* star item\n  * indented\n\t- tabbed  \n-item\n**bold**\n- \n-\n1. numbered\nplain text\n+ plus\n",
       {{"star item", "fact", 0.6, base}, {"indented", "fact", 0.6, base}, {"tabbed", "fact", 0.6, base}}},
      {"importance and preferences",
       "- IMPORTANT: run the linter\n- important: run the linter\n- You MUST test\n- MUSTARD is fine\n"
       "- Use tabs\n- User data lives in /srv\n- Always-on logging\n- don't push\n- DO NOT push\n"
       "- Prefer small files\n- Prefers big files\n- require review\n- never\n",
       {{"IMPORTANT: run the linter", "preference", 0.8, base},
        {"important: run the linter", "fact", 0.6, base},
        {"You MUST test", "preference", 0.8, base},
        {"MUSTARD is fine", "fact", 0.6, base},
        {"Use tabs", "preference", 0.6, base},
        {"User data lives in /srv", "fact", 0.6, base},
        {"Always-on logging", "preference", 0.6, base},
        {"don't push", "preference", 0.6, base},
        {"DO NOT push", "preference", 0.6, base},
        {"Prefer small files", "preference", 0.6, base},
        {"Prefers big files", "fact", 0.6, base},
        {"require review", "preference", 0.6, base},
        {"never", "preference", 0.6, base}}},
      {"headings and slugs",
       "## Build & Test\n- a\n####### seven is no heading\n- b\n#NoSpace\n- c\n### \xE6\x97\xA5\xE6\x9C\xAC\n- d\n"
       "#   \n- e\n###### --Six__Levels--\n- f\n",
       {{"a", "fact", 0.6, with("build-test")},
        {"b", "fact", 0.6, with("build-test")},
        {"c", "fact", 0.6, with("build-test")},
        {"d", "fact", 0.6, with("")},
        {"e", "fact", 0.6, base},
        {"f", "fact", 0.6, with("six-levels")}}},
      {"empty sections yield nothing", "# A\n\n# B\n- x\n# C\n", {{"x", "fact", 0.6, with("b")}}},
      {"byte-order mark and Windows line ends",
       "\xEF\xBB\xBF# Setup\r\n- one\r- two\r\n",
       {{"one", "fact", 0.6, with("setup")}, {"two", "fact", 0.6, with("setup")}}},
      {"fenced code is read like any text", "```\n- inside fence\n```\n", {{"inside fence", "fact", 0.6, base}}},
      {"no bullets", "Just a paragraph.\n", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir.path() / "CLAUDE.md", c.text);
    ClaudeMdImporter importer;
    expect_drafts(importer.parse(dir.path() / "CLAUDE.md"), c.expected, "imported:claude-code");
  }
}

TEST(InstructionFiles, RegistryAndDetection) {
  struct Case {
    std::string name;
    const char* format;  // nullptr: no importer
    const char* agent;
  };
  const Case cases[] = {
      {"MEMORY.md", "claude-memory", "imported:claude-code"},
      {"CLAUDE.md", "claude-md", "imported:claude-code"},
      {"AGENTS.md", "codex-agents", "imported:codex"},
      {"GEMINI.md", "gemini-md", "imported:gemini"},
      {"claude.md", nullptr, nullptr},
      {"CLAUDE.MD", nullptr, nullptr},
      {"MY-CLAUDE.md", nullptr, nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Importer* importer = detect_importer(dir.path() / "x" / c.name);
    if (!c.format) {
      EXPECT_EQ(importer, nullptr);
      continue;
    }
    ASSERT_NE(importer, nullptr);
    EXPECT_EQ(importer->source_format(), c.format);
    EXPECT_EQ(importer_for_format(c.format), importer);
    if (std::string(c.format) == "claude-memory") continue;
    write_file(dir.path() / c.name, "# Style\n- Use tabs\n");
    expect_drafts(importer->parse(dir.path() / c.name),
                  {{"Use tabs", "preference", 0.6, {"imported", c.format, "style"}}}, c.agent);
  }
  std::vector<std::string> order;
  for (const Importer* importer : all_importers()) order.emplace_back(importer->source_format());
  EXPECT_EQ(order, (std::vector<std::string>{"claude-memory", "claude-md", "codex-agents", "gemini-md"}));
  EXPECT_EQ(importer_for_format("auto"), nullptr);
}

TEST(MemoryNotes, LinkedNotesBecomeDrafts) {
  TempDir dir;
  fs::path memory = dir.path() / "memory";
  write_file(dir.path() / "secret.md", "outside the index folder\n");
  write_file(memory / "feedback.md", "---\ntype: Feedback\nname: short\n---\n\n  Keep answers short.\n");
  write_file(memory / "notes" / "user.md", "---\ntype: note\n---\nUser writes C++");
  write_file(memory / "plain.md", "No front matter here.\n");
  write_file(memory / "empty.md", "---\ntype: fact\n---\n   \n");
  write_file(memory / "windows.md", "---\r\ntype: decision\r\n---\r\nUse CRLF\r\n");
  write_file(memory / "unclosed.md", "---\ntype: error\n---");
  write_file(memory / "quoted.md", "---\ntype: \"feedback\"\n---\nQuoted type\n");
  write_file(memory / "typeless.md", "---\nname: x\ntype:\n---\nNo type\n");
  fs::create_symlink(dir.path() / "secret.md", memory / "link.md");
  make_fifo(memory / "pipe.md");
  write_file(memory / "MEMORY.md",
             "# Index\n- [Feedback](feedback.md) and [User](notes/user.md)\n- [Gone](gone.md)\n"
             "- [Again](feedback.md)\n- [Out](../secret.md) [Abs](" +
                 (dir.path() / "secret.md").string() +
                 ")\n"
                 "- [Passwd](/etc/passwd) [Zero](/dev/zero) [Link](link.md) [Pipe](pipe.md)\n"
                 "- [Plain](plain.md) [Empty](empty.md) [Win](windows.md) [Unclosed](unclosed.md)\n"
                 "- [](plain.md) [NoTarget]() [Quoted](quoted.md) [Typeless](typeless.md)\n");

  ClaudeMemoryImporter importer;
  const std::vector<std::string> tags{"imported", "claude-memory"};
  expect_drafts(importer.parse(memory / "MEMORY.md"),
                {{"Keep answers short.", "preference", 0.6, tags},
                 {"User writes C++", "fact", 0.6, tags},
                 {"Keep answers short.", "preference", 0.6, tags},
                 {"No front matter here.", "fact", 0.6, tags},
                 {"Use CRLF", "decision", 0.6, tags},
                 {"---\ntype: error\n---", "fact", 0.6, tags},
                 {"Quoted type", "fact", 0.6, tags},
                 {"No type", "fact", 0.6, tags}},
                "imported:claude-code");
}

TEST(MemoryNotes, NoteTypeMap) {
  const std::pair<const char*, const char*> cases[] = {{"feedback", "preference"},
                                                       {"USER", "context"},
                                                       {"project", "context"},
                                                       {"reference", "fact"},
                                                       {"preference", "preference"},
                                                       {"fact", "fact"},
                                                       {"pattern", "pattern"},
                                                       {"Decision", "decision"},
                                                       {"context", "context"},
                                                       {"entity", "entity"},
                                                       {"error", "error"},
                                                       {"note", "fact"},
                                                       {"", "fact"}};
  for (const auto& [type, expected] : cases) EXPECT_EQ(note_memory_type(type), expected) << type;
}

TEST(MemoryNotes, ReadErrorsEndTheParse) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& folder)> prepare;  // makes the linked "note.md"
    std::string message_part;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& f) { fs::create_directories(f / "note.md"); }, "note.md"},
      {"not UTF-8", [](const fs::path& f) { write_file(f / "note.md", "caf\xE9\n"); }, "not valid UTF-8"},
      {"over 8 MiB",
       [](const fs::path& f) { write_file(f / "note.md", std::string(INSTRUCTION_FILE_MAX_BYTES + 1, 'x')); },
       "larger than 8 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.prepare(dir.path());
    write_file(dir.path() / "MEMORY.md", "[Note](note.md)\n");
    try {
      ClaudeMemoryImporter().parse(dir.path() / "MEMORY.md");
      ADD_FAILURE() << "no error";
    } catch (const InstructionFileError& e) {
      EXPECT_NE(std::string(e.what()).find("note.md"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

// An index that links `target` `links` times, padded to at least `padding` bytes.
std::string repeated_links(const std::string& target, int links, std::size_t padding = 0) {
  std::string index = "# Index\n" + std::string(padding, 'p') + "\n";
  for (int i = 0; i < links; ++i) index += "- [Link " + std::to_string(i) + "](" + target + ")\n";
  return index;
}

TEST(DraftBudget, RepeatedDraftsAreBoundedPerImport) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> files;
    std::string parsed;
    int drafts;       // when within the budget; -1: refused
    int budget_size;  // the budget in drafts of the file (all of one size); 0: the default
  };
  const std::string big_note(64 * 1024, 'n');
  const Case cases[] = {
      {"a note linked twice is two drafts",
       {{"MEMORY.md", repeated_links("note.md", 2)}, {"note.md", "Kept\n"}},
       "MEMORY.md",
       2,
       0},
      {"exactly at the budget",
       {{"MEMORY.md", repeated_links("note.md", 3)}, {"note.md", "Kept\n"}},
       "MEMORY.md",
       3,
       3},
      {"one draft beyond it", {{"MEMORY.md", repeated_links("note.md", 4)}, {"note.md", "Kept\n"}}, "MEMORY.md", -1, 3},
      {"an index linking itself a thousand times",
       {{"MEMORY.md", repeated_links("MEMORY.md", 1000, 30000)}},
       "MEMORY.md",
       -1,
       0},
      {"a large note linked many times",
       {{"MEMORY.md", repeated_links("note.md", 600)}, {"note.md", big_note}},
       "MEMORY.md",
       -1,
       0},
      {"bullets beyond a small budget", {{"CLAUDE.md", "- rule a\n- rule b\n- rule c\n"}}, "CLAUDE.md", -1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (const auto& [name, text] : c.files) write_file(dir.path() / name, text);
    const fs::path file = dir.path() / c.parsed;
    const Importer* importer = detect_importer(file);
    ASSERT_NE(importer, nullptr);
    std::size_t limit = DRAFT_TEXT_LIMIT;
    if (c.budget_size > 0) {
      DraftBudget unbounded;
      std::size_t drafts = importer->parse(file, unbounded).size();
      ASSERT_GT(drafts, 0u);
      limit = unbounded.used() / drafts * static_cast<std::size_t>(c.budget_size);
    }
    DraftBudget budget(limit);
    if (c.drafts >= 0) {
      EXPECT_EQ(importer->parse(file, budget).size(), static_cast<std::size_t>(c.drafts));
      EXPECT_LE(budget.used(), limit);
      continue;
    }
    try {
      auto drafts = importer->parse(file, budget);
      ADD_FAILURE() << "no error, " << drafts.size() << " drafts";
    } catch (const DraftLimitError& e) {
      EXPECT_EQ(std::string(e.what()), "the drafts of one import or scan may hold at most " + std::to_string(limit) +
                                           " bytes of text; these hold more");
    }
  }
}

TEST(InstructionReader, SpecialFilesAreSkippedNotRead) {
  TempDir dir;
  make_fifo(dir.path() / "CLAUDE.md");
  EXPECT_EQ(read_instruction_file(dir.path() / "CLAUDE.md"), std::nullopt);
  EXPECT_TRUE(ClaudeMdImporter().parse(dir.path() / "CLAUDE.md").empty());
  EXPECT_EQ(read_instruction_file("/dev/zero"), std::nullopt);
  EXPECT_THROW(read_instruction_file(dir.path() / "missing.md"), InstructionFileError);
  EXPECT_THROW(read_instruction_file(dir.path()), InstructionFileError);
}

TEST(FrontMatter, Splitting) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> front_matter;
    const char* body;
  };
  const Case cases[] = {
      {"---\na: 1\nb : two: three\nno colon\n---\nbody\n", {{"a", "1"}, {"b", "two: three"}}, "body\n"},
      {"---\n---\nbody", {}, "body"},
      {"---\na: 1\n---", {}, "---\na: 1\n---"},
      {"text\n---\na: 1\n---\n", {}, "text\n---\na: 1\n---\n"},
      {"---\na: 1\n----\n---\nrest", {{"a", "1"}}, "rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NoteParts parts = parse_frontmatter(c.text);
    EXPECT_EQ(parts.front_matter, c.front_matter);
    EXPECT_EQ(parts.body, c.body);
  }
}

}  // namespace
}  // namespace mnera
