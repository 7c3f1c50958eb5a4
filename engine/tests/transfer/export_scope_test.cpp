// The project filter of an export over both memory stores: ids as they are, names read as
// projects' names.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/ids.h"
#include "core/models.h"
#include "store/backend_fixture.h"
#include "transfer/archive_format.h"
#include "transfer/backup_service.h"

namespace mnera::test {
namespace {

class ExportScopeTest : public BackendStoreTest {
 protected:
  void SetUp() override {
    BackendStoreTest::SetUp();
    // The base fixture may skip this backend or fail while setting it up; returning here keeps the
    // seeding below from running against a store that was never connected.
    if (IsSkipped() || HasFatalFailure()) return;
    run(store().connect());
    project("payments", "payments-api");
    project("web", "web");
    project("named-global", "global");
    // Because this project's name equals web's id, a filter of web's id must match web by id
    // alone, so only web-1 is exported and tricky-1 is not.
    project("tricky", uid("web"));  // named as another project's id
    add("pay-1", uid("payments"));
    add("pay-2", uid("payments"));
    add("web-1", uid("web"));
    // This memory has no project row under the default id, so the empty-name case exports
    // default-1 but no project line.
    add("default-1", std::string(DEFAULT_PROJECT_ID));
    add("tricky-1", uid("tricky"));
    // An id without a project row, as reasoning writes; the server store keeps only UUIDs.
    if (!postgres()) add("global-1", "global");
  }

  void project(const std::string& key, const std::string& name) {
    run(store().upsert_project(ProjectRecord{uid(key), name, std::nullopt}));
  }
  void add(const std::string& content, const std::string& project_id) {
    StoredMemoryRecord m;
    m.id = uuid4();
    m.content = content;
    m.content_hash = sha256_hex(content);
    m.memory_type = "fact";
    m.source_agent = "agent-a";
    m.project_id = project_id;
    // The counter gives each memory its own day, 01 through 06 for the six adds, so the date stays
    // valid for at most nine adds.
    m.created_at = "2026-03-0" + std::to_string(++added_) + "T10:00:00Z";
    m.updated_at = m.created_at;
    run(store().insert_memory(m));
  }

  int added_ = 0;
};

// The sorted contents of the archive's memory lines, and the ids of its project lines.
std::pair<std::vector<std::string>, std::vector<std::string>> exported(const ArchiveMembers& members) {
  std::vector<std::string> contents, projects;
  // `at` throws if the member is absent, so an archive without a memories or projects member fails
  // the test.
  for (auto line : member_lines(members.at(std::string(MEMORIES_MEMBER)))) {
    contents.push_back(nlohmann::json::parse(line)["content"]);
  }
  for (auto line : member_lines(members.at(std::string(PROJECTS_MEMBER)))) {
    projects.push_back(nlohmann::json::parse(line)["id"]);
  }
  // Sorting lets the comparison ignore the order in which the store yields rows.
  std::sort(contents.begin(), contents.end());
  std::sort(projects.begin(), projects.end());
  return {contents, projects};
}

TEST_P(ExportScopeTest, ProjectFilterTakesIdsAndNames) {
  using Texts = std::vector<std::string>;
  auto sorted = [](Texts texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  const std::string payments = uid("payments"), web = uid("web");
  struct Case {
    const char* label;
    Texts filter;
    Texts contents;  // sorted
    Texts projects;  // sorted
    // Marks cases that need the "global" id without a project row, which only the embedded store
    // is seeded with.
    bool embedded_only = false;
  };
  const Case cases[] = {
      {"an id", {payments}, {"pay-1", "pay-2"}, {payments}},
      {"a name", {"payments-api"}, {"pay-1", "pay-2"}, {payments}},
      {"a name and an id", {"payments-api", web}, {"pay-1", "pay-2", "web-1"}, sorted({payments, web})},
      {"an id is never read as a name", {web}, {"web-1"}, {web}},
      {"the empty name is the default project", {""}, {"default-1"}, {}},
      {"an id that only memories carry", {"global"}, {"global-1"}, {}, true},
      {"an unknown name selects nothing", {"no-such-project"}, {}, {}},
  };
  for (const auto& c : cases) {
    if (c.embedded_only && postgres()) continue;
    SCOPED_TRACE(c.label);
    ExportScope scope;
    scope.project_filter = c.filter;
    BackupService service(store());
    std::string bytes;
    ExportResult result = run(service.export_(bytes, scope, "0.3.1"));
    ArchiveMembers members = open_archive(bytes, std::nullopt);
    auto [contents, projects] = exported(members);
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(projects, c.projects);
    // The reported count must match the lines in the archive; for example, "a name and an id"
    // expects 3.
    EXPECT_EQ(result.counts.at("memories"), static_cast<std::int64_t>(c.contents.size()));
    // The manifest keeps the filter as it was asked for.
    auto manifest = nlohmann::json::parse(members.at(std::string(MANIFEST_MEMBER)));
    // A name such as "payments-api" stays a name in the manifest and is not replaced by the id it
    // resolved to.
    EXPECT_EQ(manifest["scope"]["project_filter"], nlohmann::json(c.filter));
  }
  // Names are looked up, never created.
  EXPECT_FALSE(run(store().get_project("no-such-project")));
}

INSTANTIATE_TEST_SUITE_P(Stores, ExportScopeTest, ::testing::Values(Backend::embedded, Backend::postgres),
                         backend_name);

}  // namespace
}  // namespace mnera::test
