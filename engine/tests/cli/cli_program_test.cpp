// The `mnera` program against the real engine and the local-model stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

using json = nlohmann::json;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

RunResult run_mnera(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    const std::string& stdin_file = "") {
  std::vector<std::string> argv = {bin_path("mnera")};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.unset_env = {"MNERA_ENGINE_URL", "MNERA_API_KEY"};
  for (const auto& [k, v] : options.env) {
    std::erase(options.unset_env, k);
  }
  options.stderr_mode = Output::capture;
  Process p = Process::spawn(std::move(options));
  auto status = p.wait_for(std::chrono::seconds(90));
  EXPECT_TRUE(status.has_value()) << "mnera did not end";
  if (!status) return {};
  return {status->exited ? status->code : 128 + status->signal, p.stdout_text(), p.stderr_text()};
}

class CliProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new ModelStandin();
    EngineProcessOptions options;
    options.tollvex_endpoint_file = standin_->endpoint_file();
    engine_ = new EngineProcess(std::move(options));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete standin_;
  }
  static std::string url() { return engine_->base_url(); }
  static RunResult mnera(std::vector<std::string> args) {
    args.push_back("--url");
    args.push_back(url());
    return run_mnera(std::move(args));
  }

  static ModelStandin* standin_;
  static EngineProcess* engine_;
};
ModelStandin* CliProgram::standin_ = nullptr;
EngineProcess* CliProgram::engine_ = nullptr;

TEST_F(CliProgram, RememberRecallGetForget) {
  auto stored = mnera({"remember", "The build uses Ninja and ccache for fast rebuilds", "--type", "decision",
                       "--tag", "build", "--tag", "speed", "--json"});
  ASSERT_EQ(stored.code, 0) << stored.err;
  std::string id = json::parse(stored.out)["id"];

  auto again = mnera({"remember", "The build uses Ninja and ccache for fast rebuilds", "--type", "decision"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "remembered " + id + " duplicate\n");

  auto recalled = mnera({"search", "Ninja", "--max-chars", "9"});
  EXPECT_EQ(recalled.code, 0) << recalled.err;
  EXPECT_EQ(recalled.out, "1. " + id + " [decision importance=0.5 tags=build,speed]\nThe buil\u2026\n");

  auto got = mnera({"get", id});
  EXPECT_EQ(got.out, id + " [decision importance=0.5]\nThe build uses Ninja and ccache for fast rebuilds\n");

  auto forgotten = mnera({"forget", id, "--yes"});
  EXPECT_EQ(forgotten.out, "archived " + id + ": true\n");
  EXPECT_EQ(mnera({"get", id}).out, "Memory not found.\n");
}

TEST_F(CliProgram, ExitCodesAndMessages) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err_part;
  } cases[] = {
      {"status", {"status"}, 0, "healthy: true\n", ""},
      {"unknown id", {"get", "00000000-0000-4000-8000-000000000000"}, 0, "Memory not found.\n", ""},
      {"unknown project", {"project-context", "no such project"}, 1, "", "answered 404: Project not found"},
      {"forget without --yes", {"forget", "x"}, 2, "", "refusing to archive memory without --yes"},
      {"two content sources", {"remember", "a", "--stdin", "--type", "fact"}, 2, "",
       "provide exactly one memory content source"},
      {"unknown command", {"frobnicate"}, 2, "", ""},
      {"type outside its choices", {"remember", "a", "--type", "opinion"}, 2, "", "opinion"},
      {"missing required option", {"cache", "check", "q"}, 2, "", "--model"},
      {"not a number", {"recall", "q", "--limit", "ten"}, 2, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto r = mnera(k.args);
    EXPECT_EQ(r.code, k.code) << r.err;
    if (k.code == 0) {
      EXPECT_EQ(r.out.substr(0, k.out.size()), k.out);
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(r.err.find(k.err_part), std::string::npos) << r.err;
  }
}

TEST(CliProgramAlone, RefusedConnectionNamesTheUrlAndRefusalsNeedNoEngine) {
  // Nothing listens on this address: a bound, never-listening socket's port.
  auto refused = run_mnera({"status"}, {{"MNERA_ENGINE_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("http://127.0.0.1:9/api/v1/status"), std::string::npos) << refused.err;
  auto forget = run_mnera({"forget", "x"}, {{"MNERA_ENGINE_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(forget.code, 2);
}

TEST(CliProgramAlone, ApiKeyFromTheEnvironment) {
  ModelStandin standin;
  EngineProcessOptions options;
  options.tollvex_endpoint_file = standin.endpoint_file();
  options.env["MNERA_API_KEY"] = "k-123";
  EngineProcess engine(std::move(options));
  auto without = run_mnera({"status", "--url", engine.base_url()});
  EXPECT_EQ(without.code, 1);
  EXPECT_NE(without.err.find("401"), std::string::npos) << without.err;
  auto with = run_mnera({"status", "--url", engine.base_url()}, {{"MNERA_API_KEY", "k-123"}});
  EXPECT_EQ(with.code, 0) << with.err;
}

}  // namespace
}  // namespace mnera::test
