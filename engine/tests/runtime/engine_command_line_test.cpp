// The engine program's command line, and the port it cannot have: what it refuses and what it says,
// before it creates or binds anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace mnera::test {
namespace {

struct Ended {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` with the environment `env` (plus PATH and HOME, the folder itself) and waits
// for it to end.
Ended run_in(const TempDir& cwd, std::vector<std::string> argv, std::map<std::string, std::string> env) {
  ProcessOptions spawn;
  spawn.argv = std::move(argv);
  spawn.inherit_env = false;
  spawn.env = std::move(env);
  spawn.env["PATH"] = "/usr/bin:/bin";
  spawn.env["HOME"] = cwd.path().string();
  spawn.env["MNERA_DISCOVERY_PEERS"] = "";
  spawn.cwd = cwd.path();
  spawn.stderr_mode = Output::capture;
  Process process = Process::spawn(std::move(spawn));
  auto status = process.wait_for(std::chrono::seconds(60));
  if (!status) {
    process.stop();
    ADD_FAILURE() << "still running\n" << process.stderr_text();
    return {};
  }
  return {status->exited ? status->code : 128 + status->signal, process.stdout_text(), process.stderr_text()};
}

// Whatever the command line holds besides one port, --help or --version is refused with status 2:
// the program says what it accepts, and neither binds a port nor creates its data folder, in the
// working folder or elsewhere.
TEST(EngineCommandLine, UnknownOrMalformedArgumentsAreRefusedBeforeAnything) {
  const std::string accepted = "Usage: mnera-engine [PORT]\n       mnera-engine --help | --version\n";
  const struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"--hlep"}, "unknown argument '--hlep'"},
      {{"--port", "5"}, "unexpected argument '5'"},
      {{"--port=5"}, "unknown argument '--port=5'"},
      {{"9x"}, "unknown argument '9x'"},
      {{"-1"}, "unknown argument '-1'"},
      {{""}, "unknown argument ''"},
      {{"9090", "extra"}, "unexpected argument 'extra'"},
      {{"99999"}, "the port argument must be a whole number from 0 to 65535, got '99999'"},
      {{"65536"}, "the port argument must be a whole number from 0 to 65535, got '65536'"},
      {{"000000000000000009090000"},
       "the port argument must be a whole number from 0 to 65535, got '000000000000000009090000'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir cwd;
    std::vector<std::string> argv = {bin_path("mnera-engine")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The environment's port would be a good one: the argument alone is wrong.
    auto ended = run_in(cwd, argv, {{"MNERA_ENGINE_PORT", "0"}});
    EXPECT_EQ(ended.code, 2) << ended.err;
    EXPECT_EQ(ended.out, "");
    EXPECT_TRUE(ended.err.starts_with("mnera-engine: " + c.why + "\n" + accepted)) << ended.err;
    EXPECT_EQ(ended.err.find("MNERA_ENGINE_PORT must"), std::string::npos) << ended.err;
    EXPECT_TRUE(fs::is_empty(cwd.path())) << "something was created in the working folder";
  }
}

// The help names the data folder the program alone uses, as the README does.
TEST(EngineCommandLine, HelpNamesTheDataFolder) {
  TempDir cwd;
  auto help = run_in(cwd, {bin_path("mnera-engine"), "--help"}, {});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("default .mnera-data in the working folder"), std::string::npos) << help.out;
  std::ifstream readme(std::string(MNERA_SOURCE_DIR) + "/README.md");
  const std::string text{std::istreambuf_iterator<char>(readme), {}};
  EXPECT_NE(text.find("the engine keeps its data in `.mnera-data` of\nthe working folder"), std::string::npos);
}

// A port that another socket holds, even one that does not listen, ends start-up with one sentence
// that says so and how to choose another; `make run` says the same before it starts anything.
TEST(EngineCommandLine, ATakenPortIsNamedInOneSentence) {
  // Bound and never listening: nothing answers on the port, yet no one else can bind it.
  const LoopbackListener held(/*listen=*/false);
  const std::string port = std::to_string(held.port());
  {
    SCOPED_TRACE("the engine");
    TempDir cwd;
    auto ended = run_in(cwd, {bin_path("mnera-engine"), port}, {{"MNERA_DATA_DIR", cwd.file("data")}});
    EXPECT_NE(ended.code, 0);
    const std::string sentence = "Port " + port +
                                 " on 127.0.0.1 is already taken; pick another with `mnera-engine <port>` or "
                                 "MNERA_ENGINE_PORT.\n";
    EXPECT_TRUE(ended.err.ends_with(sentence)) << ended.err;
    EXPECT_EQ(ended.err.find(".hpp"), std::string::npos) << ended.err;
  }
  {
    SCOPED_TRACE("make run");
    TempDir cwd;
    auto ended = run_in(cwd, {"bash", std::string(MNERA_SOURCE_DIR) + "/scripts/run.sh"},
                        {{"MNERA_ENGINE_PORT", port},
                         {"MNERA_DATA_DIR", cwd.file("data")},
                         {"MNERA_BIN_DIR", fs::path(bin_path("mnera-engine")).parent_path().string()}});
    EXPECT_EQ(ended.code, 1);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "run: Port " + port +
                             " on 127.0.0.1 is already taken; pick another with MNERA_ENGINE_PORT "
                             "(MNERA_ENGINE_PORT=<port> make run).\n");
    EXPECT_FALSE(fs::exists(cwd.file("data")));
  }
}

}  // namespace
}  // namespace mnera::test
