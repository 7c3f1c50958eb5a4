// Downloads started by the page: the plain file name, never overwriting, the download folder, and
// a real download from the app's page ending in the "download-finished" event with its path.
#include "window/downloads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_env.h"
#include "support/test_support.h"
#include "web_view.h"
#include "window/web_assets.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::downloads_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// plain_file_name turns slashes, backslashes and newlines into "_". It then trims surrounding
// spaces and leading dots, so "../../.bashrc" becomes ".._.._.bashrc" and then "_.._.bashrc". A
// name left empty, or with invalid UTF-8, becomes "download". A long name is cut to 200 characters
// with its extension kept: 196 x's plus ".tar".
TEST(Downloads, SuggestedNamesBecomePlainFileNames) {
  const struct {
    std::string suggested, expected;
  } cases[] = {
      {"snap.mnerapack", "snap.mnerapack"},
      {"../../.bashrc", "_.._.bashrc"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b\nc", "a_b_c"},
      {"  ..hidden  ", "hidden"},
      {"...", "download"},
      {"", "download"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"bad\xff.txt", "download"},
      {std::string(300, 'x') + ".tar", std::string(196, 'x') + ".tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_file_name(c.suggested), c.expected) << c.suggested;
}

// The missing folders "new/Downloads" are created. Nothing is written between calls, so the
// reservation itself must claim each name. A counter goes before the extension, or at the end when
// there is none.
TEST(Downloads, ReservationNeverReusesAName) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "new" / "Downloads";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(reserve_download_file(folder, "snap.mnerapack")->filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"snap.mnerapack", "snap (1).mnerapack", "snap (2).mnerapack"}));
  EXPECT_EQ(reserve_download_file(folder, "notes")->filename(), "notes");
  EXPECT_EQ(reserve_download_file(folder, "notes")->filename(), "notes (1)");
  std::ofstream(dir.path() / "file") << "x";
  // A folder path that is a regular file yields no reservation.
  EXPECT_FALSE(reserve_download_file(dir.path() / "file", "a.txt").has_value());
}

// Without a user-dirs.dirs the folder is HOME/Downloads; once the file names XDG_DOWNLOAD_DIR,
// that folder wins.
TEST(Downloads, FolderIsTheXdgDownloadFolderElseHomeDownloads) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", (dir.path() / "home").string());
  env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  // GLib caches the special folders, so each change of HOME or of user-dirs.dirs needs this reload
  // before download_folder sees it.
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(download_folder(), dir.path() / "home" / "Downloads");
  fs::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << (dir.path() / "Fetched").string() << "\"\n";
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(download_folder(), dir.path() / "Fetched");
}

TEST(Downloads, APageDownloadIsSavedAndThePageToldWhere) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", (dir.path() / "home").string());
  env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  const fs::path folder = dir.path() / "Saved here";
  fs::create_directories(folder);
  fs::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << folder.string() << "\"\n";
  g_reload_user_special_dirs_cache();
  // The existing "kept" file forces the first download onto "snap (1)" and proves it is never
  // overwritten.
  std::ofstream(folder / "snap.mnerapack") << "kept";

  test_view::TestWebView view;
  ASSERT_TRUE(view.load(UI_ENTRY_URL));
  // What the UI's export does: a generated file saved through a link with a download name.
  view.run(R"js(
    window.saved = [];
    window.__MNERA_IPC__.listen('download-finished', (p) => window.saved.push(p));
    window.save = (name, text) => {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([text]));
      a.download = name;
      document.body.append(a);
      a.click();
      a.remove();
    };
    save('snap.mnerapack', 'first');
  )js");
  // The "download-finished" event arrives asynchronously, so the loop runs until the page has
  // recorded it.
  ASSERT_TRUE(test_loop::run_until([&] { return view.run("return window.saved.length;") == 1; }));
  // A name reaching outside the folder still lands inside it, as the next free name "snap (2)".
  view.run("save('../snap.mnerapack', 'second');");
  ASSERT_TRUE(test_loop::run_until([&] { return view.run("return window.saved.length;") == 2; }));
  // Each event carries an object with the saved file's full path.
  EXPECT_EQ(view.run("return window.saved;"), json::array({{{"path", (folder / "snap (1).mnerapack").string()}},
                                                           {{"path", (folder / "snap (2).mnerapack").string()}}}));
  EXPECT_EQ(read_file(folder / "snap.mnerapack"), "kept");
  EXPECT_EQ(read_file(folder / "snap (1).mnerapack"), "first");
  EXPECT_EQ(read_file(folder / "snap (2).mnerapack"), "second");
  // The page stays where it was.
  EXPECT_EQ(view.run("return location.href;"), UI_ENTRY_URL);
}

}  // namespace
}  // namespace mnera::shell::downloads_test
