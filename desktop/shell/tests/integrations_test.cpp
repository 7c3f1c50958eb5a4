// The integration installer runs: reading its answer, the apply arguments, where its script is
// found, and the three side-by-side runs of the status command (whole commands: command_views_test).
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "integrations/integrations.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::integrations_test {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The script that the tests put in place of the installer CLI through AGENT_QUILLET_CLI.
const fs::path FIXTURE = fs::path(MNERA_SOURCE_DIR) / "desktop/shell/tests/fixtures/quillet_fixture.mjs";
const fs::path BUNDLED_CLI = fs::path(MNERA_BUILD_DIR) / "lib/agent-mnera/sidecars/integrations/src/cli.mjs";

// Flattens a CommandAnswer to one comparable string: "ok" plus the compact JSON value, or "failed"
// plus the message.
std::string answer_text(const CommandAnswer& a) { return a.ok ? "ok " + a.value.dump() : "failed " + a.message; }

// Lines of a file; a missing file gives none.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Trimmed stdout must be one JSON value. A string "error" fails, and wins over "result"; trimmed
// stderr is appended after ": " only to failures. A non-string error is ignored, and a missing
// result gives null. Two JSON lines, or no JSON at all, count as "no JSON". Bad UTF-8 in stderr
// becomes U+FFFD.
TEST(InstallerAnswer, ReadsResultOrErrorAndAppendsStandardErrorToFailures) {
  const struct {
    std::string out, err, expected;
  } cases[] = {
      {R"({"result":42})", "warning: old config\n", "ok 42"},
      {"  \n{\"result\":{\"a\":[1]}}\n\n", "", R"(ok {"a":[1]})"},
      {R"({"error":"E"})", "  T\n", "failed E: T"},
      {R"({"error":"E","result":1})", "", "failed E"},
      {R"({"error":5,"result":1})", "x", "ok 1"},
      {R"({"other":1})", "", "ok null"},
      {"[1,2]", "", "ok null"},
      {"{\"result\":1}\n{\"result\":2}\n", "", "failed agent-quillet CLI returned no JSON"},
      {"Traceback: boom", " stack \n", "failed agent-quillet CLI returned no JSON: stack"},
      {"", "", "failed agent-quillet CLI returned no JSON"},
      {R"({"error":"bad \u00e9"})", "caf\xc3", "failed bad \xc3\xa9: caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(installer_answer(c.out, c.err)), c.expected) << c.out;
}

// Duplicates collapse and known clients come in a fixed order: claude before codex. An unknown
// client such as "cursor" is dropped while a known one remains. Names are case-sensitive, so
// "Claude" alone yields nothing. Only wsl true adds "--side both".
TEST(InstallerAnswer, ApplyArgumentsFollowTheKnownClientOrder) {
  using Args = std::vector<std::string>;
  const struct {
    Args clients;
    std::optional<bool> wsl;
    std::optional<Args> expected;
  } cases[] = {
      {{"codex", "claude", "codex"}, std::nullopt, Args{"apply", "os", "--client", "claude,codex"}},
      {{"codex"}, false, Args{"apply", "os", "--client", "codex"}},
      {{"claude", "cursor"}, true, Args{"apply", "os", "--client", "claude", "--side", "both"}},
      {{"Claude"}, true, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_arguments(c.clients, c.wsl), c.expected);
  // With no known client the command fails with the list of choices.
  EXPECT_EQ(answer_text(integrations_apply({"Claude", "CODEX"}, true)), "failed choose at least one of: claude, codex");
}

// A variable that names an existing file wins; a missing file or an empty value falls back to the
// bundled script. Paths are compared canonically so a differently spelled path to the same file
// still matches.
TEST(InstallerScript, TheVariableWinsWhenItNamesAFileElseTheBundledScript) {
  ASSERT_TRUE(fs::exists(BUNDLED_CLI));
  TempDir dir;
  ScopedEnv env;
  env.set("AGENT_QUILLET_CLI", FIXTURE.string());
  EXPECT_EQ(locate_integrations_cli(), FIXTURE);
  env.set("AGENT_QUILLET_CLI", dir.file("missing.mjs"));
  EXPECT_EQ(fs::weakly_canonical(*locate_integrations_cli()), fs::weakly_canonical(BUNDLED_CLI));
  env.set("AGENT_QUILLET_CLI", "");
  EXPECT_EQ(fs::weakly_canonical(*locate_integrations_cli()), fs::weakly_canonical(BUNDLED_CLI));
}

// The system's error text for the failed start is appended to the hint.
TEST(InstallerRun, ANodeThatCannotStartFailsWithTheSystemText) {
  TempDir empty;
  EXPECT_EQ(answer_text(exec_integrations_cli(empty.file("node"), FIXTURE, {"status"})),
            "failed could not run node (is Node.js installed?): No such file or directory");
}

// Status runs "status", "health" and "sides" side by side. The log is compared as a set because
// the runs may finish in any order. Health's error is reported even though sides failed too.
TEST(InstallerRun, StatusWaitsForAllThreeRunsAndReportsTheFirstFailure) {
  TempDir dir;
  ScopedEnv env;
  env.set("AGENT_QUILLET_CLI", FIXTURE.string());
  env.set("QUILLET_FIXTURE_LOG", dir.file("runs.log"));
  env.set("QUILLET_FIXTURE", R"({"health": {"stdout": "{\"error\": \"health broke\"}", "exit": 1},
                                 "sides": {"stdout": "{\"error\": \"sides broke\"}"}})");
  EXPECT_EQ(answer_text(integrations_status()), "failed health broke");
  const auto runs = lines_of(dir.file("runs.log"));
  EXPECT_EQ(std::set<std::string>(runs.begin(), runs.end()),
            (std::set<std::string>{R"(["status","--json"])", R"(["health","--json"])", R"(["sides","--json"])"}));

  // With every run succeeding, the answer holds each run's result under its command name.
  env.set("QUILLET_FIXTURE", "{}");
  EXPECT_EQ(answer_text(integrations_status()),
            R"(ok {"health":{"argv":["health","--json"]},"sides":{"argv":["sides","--json"]},)"
            R"("status":{"argv":["status","--json"]}})");
}

}  // namespace
}  // namespace mnera::shell::integrations_test
