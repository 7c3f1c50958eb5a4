#include "transfer/onboarding.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "transfer/instruction_reader.h"

namespace mnera {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// (path relative to `base`, format, draft count) of each finding, in order.
std::vector<std::string> summary(const std::vector<OnboardFinding>& findings, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    out.push_back(fs::path(f.path).lexically_relative(base).string() + " " + f.source_format + " " +
                  std::to_string(f.drafts.size()));
  }
  return out;
}

// A home folder with the agents' folders, a work folder, a link to a folder elsewhere and a
// folder that cannot be listed.
class OnboardScan : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    write_file(home_ / ".claude" / "CLAUDE.md", "# Style\n- Use tabs\n- Keep lines short\n");
    write_file(home_ / ".claude" / "notes.md", "- not an instruction file\n");
    write_file(home_ / ".claude" / "projects" / "p" / "memory" / "MEMORY.md", "[Note](note.md)\n");
    write_file(home_ / ".claude" / "projects" / "p" / "memory" / "note.md", "---\ntype: user\n---\nLikes tests\n");
    write_file(home_ / ".codex" / "AGENTS.md", "- Run the linter\n");
    write_file(home_ / ".gemini" / "GEMINI.md", "Only prose, no bullets.\n");
    write_file(home_ / "work" / "CLAUDE.md", "- top\n");
    write_file(home_ / "work" / "claude.md", "- wrong case\n");
    write_file(home_ / "work" / "zeta" / "AGENTS.md", "- zeta\n");
    write_file(home_ / "work" / "alpha" / "CLAUDE.md", "- alpha\n");
    write_file(home_ / "work" / ".hidden" / "GEMINI.md", "- hidden\n");
    ASSERT_EQ(::mkfifo((home_ / "work" / "alpha" / "GEMINI.md").c_str(), 0600), 0);
    write_file(tmp_.path() / "elsewhere" / "CLAUDE.md", "- behind a link\n");
    fs::create_directory_symlink(tmp_.path() / "elsewhere", home_ / "work" / "linked");
    write_file(home_ / "work" / "locked" / "CLAUDE.md", "- locked away\n");
    fs::permissions(home_ / "work" / "locked", fs::perms::none);
  }
  void TearDown() override { fs::permissions(home_ / "work" / "locked", fs::perms::owner_all); }

  // True when this process can list the locked folder anyway (as root it can).
  bool locked_is_listable() const {
    DIR* d = ::opendir((home_ / "work" / "locked").c_str());
    if (d) ::closedir(d);
    return d != nullptr;
  }

  TempDir tmp_;
  fs::path home_;
};

TEST_F(OnboardScan, WalksRootsInOrderAndFoldersByName) {
  std::vector<std::string> roots{(home_ / ".claude").string(),
                                 (home_ / ".codex").string(),
                                 (home_ / ".gemini").string(),
                                 (home_ / "work").string(),
                                 (home_ / "missing").string(),
                                 (home_ / ".codex" / "AGENTS.md").string(),
                                 (home_ / ".claude" / "projects").string()};
  auto findings = onboard_scan(roots, false);
  std::vector<std::string> expected{
      ".claude/CLAUDE.md claude-md 2",      ".claude/projects/p/memory/MEMORY.md claude-memory 1",
      ".codex/AGENTS.md codex-agents 1",    "work/CLAUDE.md claude-md 1",
      "work/.hidden/GEMINI.md gemini-md 1", "work/alpha/CLAUDE.md claude-md 1"};
  if (locked_is_listable()) expected.push_back("work/locked/CLAUDE.md claude-md 1");
  expected.push_back("work/zeta/AGENTS.md codex-agents 1");
  expected.push_back(".codex/AGENTS.md codex-agents 1");
  expected.push_back(".claude/projects/p/memory/MEMORY.md claude-memory 1");
  EXPECT_EQ(summary(findings, home_), expected);

  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings[0].path, (home_ / ".claude" / "CLAUDE.md").string());
  EXPECT_EQ(findings[1].drafts[0].memory_type, "context");
  for (const auto& f : findings) {
    for (const auto& d : f.drafts) EXPECT_EQ(std::count(d.tags.begin(), d.tags.end(), "onboarded"), 0);
  }
}

TEST_F(OnboardScan, TagsDraftsOnboardedOnce) {
  auto findings = onboard_scan({(home_ / ".claude" / "CLAUDE.md").string()}, true);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].drafts[0].tags, (std::vector<std::string>{"imported", "claude-md", "style", "onboarded"}));

  MemoryDraft draft = findings[0].drafts[0];
  add_onboarded_tag(draft);
  EXPECT_EQ(std::count(draft.tags.begin(), draft.tags.end(), "onboarded"), 1);
  EXPECT_EQ(findings[0].to_json().dump(),
            nlohmann::ordered_json({{"path", findings[0].path},
                                    {"source_format", "claude-md"},
                                    {"drafts", {findings[0].drafts[0].to_json(), findings[0].drafts[1].to_json()}}})
                .dump());
}

TEST_F(OnboardScan, PathTextsFollowTheRootAsGiven) {
  const fs::path before = fs::current_path();
  fs::current_path(home_);
  auto findings = onboard_scan({"work//zeta/", "./.codex/AGENTS.md"}, false);
  fs::current_path(before);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].path, "work/zeta/AGENTS.md");
  EXPECT_EQ(findings[1].path, ".codex/AGENTS.md");
}

TEST_F(OnboardScan, ReadErrorsEndTheScan) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"a folder named like an instruction file",
       [](const fs::path& w) { fs::create_directories(w / "b" / "CLAUDE.md"); }},
      {"a file that is not UTF-8", [](const fs::path& w) { write_file(w / "b" / "AGENTS.md", "- caf\xE9\n"); }},
  };
  for (const auto& [label, spoil] : cases) {
    SCOPED_TRACE(label);
    TempDir work;
    write_file(work.path() / "a" / "CLAUDE.md", "- fine\n");
    spoil(work.path());
    EXPECT_THROW(onboard_scan({work.path().string()}, true), InstructionFileError);
  }
}

TEST(OnboardBudget, OneBudgetSpansTheWholeScan) {
  TempDir work;
  write_file(work.path() / "a" / "CLAUDE.md", "- rule a\n- rule b\n");
  write_file(work.path() / "b" / "CLAUDE.md", "- rule c\n- rule d\n");
  DraftBudget one_file;
  ASSERT_EQ(onboard_scan({(work.path() / "a").string()}, true, one_file).size(), 1u);
  struct Case {
    const char* label;
    std::vector<std::string> roots;
    bool refused;
  };
  const Case cases[] = {
      {"either file alone fits", {(work.path() / "b").string()}, false},
      {"both together do not", {work.path().string()}, true},
      {"nor one file reached twice", {(work.path() / "a").string(), (work.path() / "a").string()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DraftBudget budget(one_file.used() + one_file.used() / 2);
    if (c.refused) {
      EXPECT_THROW(onboard_scan(c.roots, true, budget), DraftLimitError);
    } else {
      EXPECT_EQ(onboard_scan(c.roots, true, budget).size(), 1u);
    }
  }
  // The default budget is DRAFT_TEXT_LIMIT for the scan: a note index that links itself a
  // thousand times is refused.
  std::string index = std::string(40000, 'p') + "\n";
  for (int i = 0; i < 1000; ++i) index += "[Self](MEMORY.md)\n";
  write_file(work.path() / "c" / "MEMORY.md", index);
  EXPECT_THROW(onboard_scan({(work.path() / "c").string()}, true), DraftLimitError);
}

TEST(ScanPaths, Translation) {
  struct Case {
    const char* path;
    const char* profile;
    std::string expected;
  };
  const Case cases[] = {
      {"%userprofile%\\.claude", "/mnt/c/Users/me", "/mnt/c/Users/me/.claude"},
      {"%UserProfile%\\a\\%USERPROFILE%", "C:\\Users\\me", "C:/Users/me/a/C:/Users/me"},
      {"%USERPROFILE%\\.codex", "", "%USERPROFILE%/.codex"},
      {"/home/me/.gemini", "C:\\x", "/home/me/.gemini"},
      {"%USERPROFILE", "/p", "%USERPROFILE"},
      {".", "", fs::current_path().string()},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_scan_path(c.path, c.profile), c.expected) << c.path;
}

TEST(ScanPaths, DefaultRoots) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (home.empty()) GTEST_SKIP() << "no HOME";
  auto roots = default_onboard_roots();
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(fs::path(roots[0]), fs::path(home) / ".claude");
  EXPECT_EQ(fs::path(roots[1]), fs::path(home) / ".codex");
  EXPECT_EQ(fs::path(roots[2]), fs::path(home) / ".gemini");
  EXPECT_EQ(roots[3], fs::current_path().string());
}

}  // namespace
}  // namespace mnera
