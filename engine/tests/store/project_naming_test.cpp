// Canonical project naming over real folders. The fixtures live in a temp folder, so the
// temporary roots are injected: only `ephemeral_root` counts as temporary here.
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/project_naming.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

namespace fs = std::filesystem;

class ProjectNamingTest : public ::testing::Test {
 protected:
  // Creates `relative` (a folder, or a file when `text` is given) under the fixture root.
  fs::path make(const std::string& relative, const std::optional<std::string>& text = std::nullopt) {
    auto path = root / relative;
    if (text) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << *text;
    } else {
      fs::create_directories(path);
    }
    return path;
  }
  CanonicalProjectName name(const std::string& raw) { return canonical_project_name(raw, temporary_roots); }

  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path ephemeral_root = make("scratch");
  std::vector<std::string> temporary_roots{ephemeral_root.string()};
};

TEST_F(ProjectNamingTest, NamesWithoutFiles) {
  EXPECT_EQ(canonical_project_name(std::nullopt), (CanonicalProjectName{"_ephemeral", "ephemeral"}));
  EXPECT_EQ(name(""), (CanonicalProjectName{"_ephemeral", "ephemeral"}));
  EXPECT_EQ(name("alpha-no-such-entry"), (CanonicalProjectName{"alpha-no-such-entry", "semantic"}));
  EXPECT_EQ(name("/no/such/place"), (CanonicalProjectName{"/no/such/place", "path"}));
  EXPECT_EQ(canonical_project_name("/tmp/no-such-place-xyz"), (CanonicalProjectName{"_ephemeral", "ephemeral"}));
  EXPECT_EQ(name(ephemeral_root.string() + "/missing"), (CanonicalProjectName{"_ephemeral", "ephemeral"}));
}

TEST_F(ProjectNamingTest, MonorepoPackagesAndRepositories) {
  make("mono/.git");
  make("mono/package.json", R"({"workspaces": ["packages/*"]})");
  make("mono/packages/app/package.json", "{}");
  auto deep = make("mono/packages/app/src/deep/file.ts", "x");
  make("other/package.json", R"({"workspaces": {"packages": ["libs/*"]}})");
  make("other/.git");
  make("other/packages/app/package.json", "{}");
  make("plain/.git");
  auto inside = make("plain/src/module");
  make("pnpm/.git");
  make("pnpm/package.json", R"({"workspaces": ["nothing/*"]})");
  make("pnpm/pnpm-workspace.yaml", "packages:\n  # the apps\n\n  - 'packages/*'\nother: x\n  - 'nope/*'\n");
  make("pnpm/packages/app/sub/package.json", "{}");
  make("nested/.git");
  make("nested/package.json", R"({"workspaces": ["packages/*"]})");
  make("nested/packages/app/package.json", "{}");
  make("nested/packages/app/.git");
  auto loose = make("loose/folder");

  struct Case {
    const char* name;
    fs::path raw;
    CanonicalProjectName expected;
  };
  const std::vector<Case> cases = {
      {"file deep in a declared package: the monorepo", deep, {"mono", "path"}},
      {"the package folder itself", root / "mono/packages/app", {"mono", "path"}},
      {"workspaces naming other packages: the package", root / "other/packages/app", {"app", "path"}},
      {"repository without package marker", inside, {"plain", "path"}},
      {"pnpm list with comments and blank lines; star crosses /", root / "pnpm/packages/app/sub", {"pnpm", "path"}},
      {"package with its own repository stops the walk", root / "nested/packages/app", {"app", "path"}},
      {"no marker at all", loose, {"_ephemeral", "ephemeral"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name(c.raw.string()), c.expected);
  }
}

TEST_F(ProjectNamingTest, TemporaryFoldersThroughLinksAreEphemeral) {
  make("scratch/work/.git");
  fs::create_directory_symlink(ephemeral_root / "work", root / "link");
  EXPECT_EQ(name((root / "link").string()), (CanonicalProjectName{"_ephemeral", "ephemeral"}));
  EXPECT_EQ(name(ephemeral_root.string()), (CanonicalProjectName{"_ephemeral", "ephemeral"}));
}

TEST_F(ProjectNamingTest, OnlySmallRegularWorkspaceFilesAreRead) {
  make("big/.git");
  make("big/package.json", R"({"workspaces": ["packages/*"], "pad": ")" + std::string(2 * 1024 * 1024, 'x') + "\"}");
  make("big/packages/app/package.json", "{}");
  EXPECT_EQ(name((root / "big/packages/app").string()), (CanonicalProjectName{"app", "path"}));
  make("fifo/.git");
  make("fifo/package.json", "{}");
  make("fifo/packages/app/package.json", "{}");
  ASSERT_EQ(::mkfifo((root / "fifo/pnpm-workspace.yaml").c_str(), 0600), 0);
  // A pipe as workspace file gives no patterns instead of blocking.
  EXPECT_EQ(name((root / "fifo/packages/app").string()), (CanonicalProjectName{"app", "path"}));
}

}  // namespace
}  // namespace mnera::test
