// The shell's folders, side files and data root, against real temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "host/halvorn_paths.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::paths_test {
namespace {

using test::ScopedEnv;
using test::TempDir;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HalvornPaths, BaseFoldersFollowXdgOnlyWhenAbsolute) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(halvorn_data_dir(), fs::path("/home/u/.local/share/Halvorn"));
  EXPECT_EQ(app_data_dir(), fs::path("/home/u/.local/share/com.tarnwick.agent-mnera"));
  EXPECT_EQ(runtime_mode_path(), fs::path("/cfg/agent-mnera/runtime-mode"));
  EXPECT_EQ(llm_provider_path(), fs::path("/cfg/agent-mnera/llm-provider.json"));
  env.set("XDG_DATA_HOME", "/xdg/data");
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(halvorn_data_dir(), fs::path("/xdg/data/Halvorn"));
  EXPECT_EQ(config_dir(), fs::path("/home/u/.config/agent-mnera"));
}

TEST(HalvornPaths, FindInPathKeepsEmptyPiecesAndWantsRegularFiles) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "node");  // a folder named node does not match
  write_file(dir.path() / "b" / "node", "");
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
  EXPECT_EQ(find_in_path(a + "::" + b), dir.path() / "b" / "node");
  EXPECT_EQ(find_in_path(a), std::nullopt);
  // An empty piece is the working folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path() / "b");
  EXPECT_EQ(find_in_path(a + ":"), fs::path("node"));
  EXPECT_EQ(find_in_path(""), fs::path("node"));
  fs::current_path(before);
}

TEST(HalvornPaths, StripVerbatimPrefix) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x"},
      {"\\\\?\\C:\\x", "C:\\x"},
      {"/usr/lib/x", "/usr/lib/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in).string(), c.out) << c.in;
}

TEST(HalvornPaths, WriteAtomicRenamesItsPidNamedTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "mnera-endpoint.json";
  write_file(target, "old");
  ASSERT_FALSE(write_atomic(target, "{\"new\":1}"));
  EXPECT_EQ(read_file(target), "{\"new\":1}");
  EXPECT_FALSE(fs::exists(dir.path() / ("mnera-endpoint.tmp-" + std::to_string(::getpid()))));
  // A failed rename leaves the temporary file beside an unchanged target.
  fs::remove(target);
  fs::create_directories(target / "busy");
  EXPECT_TRUE(write_atomic(target, "x"));
  EXPECT_EQ(read_file(dir.path() / ("mnera-endpoint.tmp-" + std::to_string(::getpid()))), "x");
  // Without an extension the suffix is appended.
  ASSERT_FALSE(write_atomic(dir.path() / "record", "r"));
  EXPECT_EQ(read_file(dir.path() / "record"), "r");
}

TEST(HalvornPaths, ResolveDataRoot) {
  TempDir dir;
  const fs::path family = dir.path() / "data" / "Halvorn";
  const fs::path pointer = family / "data-root.json";
  const fs::path app_data = dir.path() / "app";
  const fs::path drive = dir.path() / "drive";
  fs::create_directories(drive);
  write_file(dir.path() / "plain-file", "");
  const std::string shown = pointer.string();
  const struct {
    const char* name;
    std::optional<std::string> data_dir_env;
    std::optional<std::string> pointer_text;
    std::variant<fs::path, std::string> expected;
  } cases[] = {
      {"default", std::nullopt, std::nullopt, app_data / "data"},
      {"blank variable ignored", "   ", std::nullopt, app_data / "data"},
      {"variable untrimmed", " " + (dir.path() / "d").string(), std::nullopt,
       fs::path(" " + (dir.path() / "d").string())},
      {"tilde expanded", "~/engine-data", std::nullopt, dir.path() / "home" / "engine-data"},
      {"pointer root trimmed", std::nullopt, "{\"root\": \"  " + drive.string() + "  \"}", drive / "mnera"},
      {"pointer to missing folder", std::nullopt, "{\"root\": \"" + (dir.path() / "gone").string() + "\"}",
       "data location " + (dir.path() / "gone").string() +
           " is not available (is the drive connected?). Reconnect it, or remove " + shown +
           " to use the default location."},
      {"pointer to a file", std::nullopt, "{\"root\": \"" + (dir.path() / "plain-file").string() + "\"}",
       "data location " + (dir.path() / "plain-file").string() +
           " is not available (is the drive connected?). Reconnect it, or remove " + shown +
           " to use the default location."},
      {"empty root", std::nullopt, "{\"root\": \"  \"}", shown + " has no valid \"root\""},
      {"number root", std::nullopt, "{\"root\": 3}", shown + " has no valid \"root\""},
      {"empty object", std::nullopt, "{}", shown + " has no valid \"root\""},
      {"not JSON", std::nullopt, "root=/mnt", shown + " has no valid \"root\""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_DATA_HOME", (dir.path() / "data").string());
    env.set("MNERA_DATA_DIR", c.data_dir_env);
    fs::remove(pointer);
    if (c.pointer_text) write_file(pointer, *c.pointer_text);
    EXPECT_EQ(resolve_data_root(app_data, dir.path() / "sidecars"), c.expected) << c.name;
    if (auto* root = std::get_if<fs::path>(&c.expected)) {
      EXPECT_TRUE(fs::is_directory(*root)) << c.name;
    }
  }
  // Unreadable pointer: a folder in its place.
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  env.set("MNERA_DATA_DIR", std::nullopt);
  fs::remove(pointer);
  fs::create_directories(pointer);
  auto failed = resolve_data_root(app_data, dir.path() / "sidecars");
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "cannot read " + shown + ": Is a directory");
  // Without an application data folder the default lives beside the engine.
  fs::remove(pointer);
  using Root = std::variant<fs::path, std::string>;
  EXPECT_EQ(resolve_data_root(std::nullopt, dir.path() / "sidecars"), Root(dir.path() / "sidecars" / "data"));
}

}  // namespace
}  // namespace mnera::shell::paths_test
