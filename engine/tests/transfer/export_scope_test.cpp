// The project filter of an export: ids as they are, names read as projects' names.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/ids.h"
#include "core/models.h"
#include "store/sqlite_store.h"
#include "support/test_support.h"
#include "transfer/archive_format.h"
#include "transfer/backup_service.h"

namespace mnera::test {
namespace {

constexpr const char* PAYMENTS_ID = "11111111-1111-4111-8111-111111111111";
constexpr const char* WEB_ID = "22222222-2222-4222-8222-222222222222";
constexpr const char* NAMED_GLOBAL_ID = "33333333-3333-4333-8333-333333333333";
// A project whose name is another project's id.
constexpr const char* TRICKY_ID = "44444444-4444-4444-8444-444444444444";

class ExportScopeTest : public ::testing::Test {
 protected:
  ExportScopeTest() {
    run_sync(store_.connect());
    run_sync(store_.upsert_project(ProjectRecord{PAYMENTS_ID, "payments-api", std::nullopt}));
    run_sync(store_.upsert_project(ProjectRecord{WEB_ID, "web", std::nullopt}));
    run_sync(store_.upsert_project(ProjectRecord{NAMED_GLOBAL_ID, "global", std::nullopt}));
    run_sync(store_.upsert_project(ProjectRecord{TRICKY_ID, WEB_ID, std::nullopt}));
    add("pay-1", PAYMENTS_ID);
    add("pay-2", PAYMENTS_ID);
    add("web-1", WEB_ID);
    add("global-1", "global");  // an id without a project row
    add("default-1", std::string(DEFAULT_PROJECT_ID));
    add("tricky-1", TRICKY_ID);
  }
  ~ExportScopeTest() override { run_sync(store_.close()); }

  void add(const std::string& content, const std::string& project_id) {
    StoredMemoryRecord m;
    m.id = uuid4();
    m.content = content;
    m.content_hash = sha256_hex(content);
    m.memory_type = "fact";
    m.source_agent = "agent-a";
    m.project_id = project_id;
    m.created_at = "2026-03-0" + std::to_string(++added_) + "T10:00:00Z";
    m.updated_at = m.created_at;
    run_sync(store_.insert_memory(m));
  }

  TempDir dir_;
  SqliteMemoryStore store_{dir_.file("mnera.db")};
  int added_ = 0;
};

// The contents of the archive's memory lines, and the ids of its project lines.
std::pair<std::vector<std::string>, std::vector<std::string>> exported(const ArchiveMembers& members) {
  std::vector<std::string> contents, projects;
  for (auto line : member_lines(members.at(std::string(MEMORIES_MEMBER)))) {
    contents.push_back(nlohmann::json::parse(line)["content"]);
  }
  for (auto line : member_lines(members.at(std::string(PROJECTS_MEMBER)))) {
    projects.push_back(nlohmann::json::parse(line)["id"]);
  }
  std::sort(contents.begin(), contents.end());
  return {contents, projects};
}

TEST_F(ExportScopeTest, ProjectFilterTakesIdsAndNames) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* label;
    Texts filter;
    Texts contents;  // sorted
    Texts projects;
  };
  const Case cases[] = {
      {"an id", {PAYMENTS_ID}, {"pay-1", "pay-2"}, {PAYMENTS_ID}},
      {"a name", {"payments-api"}, {"pay-1", "pay-2"}, {PAYMENTS_ID}},
      {"a name and an id", {"payments-api", WEB_ID}, {"pay-1", "pay-2", "web-1"}, {PAYMENTS_ID, WEB_ID}},
      {"an id is never read as a name", {WEB_ID}, {"web-1"}, {WEB_ID}},
      {"an id that only memories carry", {"global"}, {"global-1"}, {}},
      {"the empty name is the default project", {""}, {"default-1"}, {}},
      {"an unknown name selects nothing", {"no-such-project"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExportScope scope;
    scope.project_filter = c.filter;
    BackupService service(store_);
    std::string bytes;
    ExportResult result = run_sync(service.export_(bytes, scope, "0.3.1"));
    ArchiveMembers members = open_archive(bytes, std::nullopt);
    auto [contents, projects] = exported(members);
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(projects, c.projects);
    EXPECT_EQ(result.counts.at("memories"), static_cast<std::int64_t>(c.contents.size()));
    // The manifest keeps the filter as it was asked for.
    auto manifest = nlohmann::json::parse(members.at(std::string(MANIFEST_MEMBER)));
    EXPECT_EQ(manifest["scope"]["project_filter"], nlohmann::json(c.filter));
  }
  // Names are looked up, never created.
  EXPECT_FALSE(run_sync(store_.get_project("no-such-project")));
}

}  // namespace
}  // namespace mnera::test
