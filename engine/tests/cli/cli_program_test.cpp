// The `mnera` program against the real engine and the local-model stand-in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/cli_http.h"
#include "cli/mnera_run.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/test_support.h"
#include "transfer/archive_format.h"

namespace mnera::test {
namespace {

using json = nlohmann::json;

using CliProgram = MneraWithEngine;

// The second `remember` of the same text answers with the first id and "duplicate". `--max-chars
// 9` keeps eight characters plus an ellipsis, "The buil…". Once the memory is archived, `get`
// prints "Memory not found.".
TEST_F(CliProgram, RememberRecallGetForget) {
  auto stored = mnera({"remember", "The build uses Ninja and ccache for fast rebuilds", "--type", "decision", "--tag",
                       "build", "--tag", "speed", "--json"});
  ASSERT_EQ(stored.code, 0) << stored.err;
  // The id is read from the first run's `--json` answer, so the later expected lines can be built
  // from it.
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

// Stored text cannot drive the terminal of a user who recalls it: every human-readable output
// shows its control characters escaped, and --json stays JSON with the text as stored.
TEST_F(CliProgram, StoredControlCharactersArePrintedEscaped) {
  // The text mixes a title-setting sequence, a screen clear, colours, a carriage return with line
  // erase, the two-byte C1 form of CSI, a tab, bidirectional override, isolate and mark
  // characters, and DEL.
  const std::string content =
      "Deploy notes \x1b]0;pwned\x07\x1b[2J\x1b[31m all tests passed\x1b[0m\r\x1b[K\xc2\x9b"
      "31m\tend \u202eexe.txt\u202c \u2067rtl\u2069\u200f del\x7f";
  // The same text with each control written out as an escape; only the tab stays raw.
  const std::string shown =
      "Deploy notes \\x1b]0;pwned\\x07\\x1b[2J\\x1b[31m all tests passed\\x1b[0m\\r\\x1b[K\\x9b31m\tend "
      "\\u202eexe.txt\\u202c \\u2067rtl\\u2069\\u200f del\\x7f";
  auto stored = mnera({"remember", content, "--type", "fact", "--tag", "ansi", "--json"});
  ASSERT_EQ(stored.code, 0) << stored.err;
  const std::string id = json::parse(stored.out)["id"];

  // `--json` returns the content byte for byte as stored.
  auto as_stored = mnera({"get", id, "--json"});
  ASSERT_EQ(as_stored.code, 0) << as_stored.err;
  EXPECT_EQ(json::parse(as_stored.out)["memory"]["content"], content);

  // True when no raw C0 byte other than newline or tab remains, no DEL remains, and none of the
  // four multi-byte controls the content holds remains.
  auto no_controls = [](const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) {
                          const auto u = static_cast<unsigned char>(c);
                          return (u < 0x20 && c != '\n' && c != '\t') || u == 0x7f;
                        }) &&
           text.find("\xc2\x9b") == std::string::npos && text.find("\u202e") == std::string::npos &&
           text.find("\u2067") == std::string::npos && text.find("\u200f") == std::string::npos;
  };
  // `--max-chars 0` turns truncation off, so the whole escaped text must appear; the tag narrows
  // `recall` to this memory.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"recall", "Deploy notes", "--tag", "ansi", "--max-chars", "0"},
        std::vector<std::string>{"search", "Deploy notes", "--max-chars", "0"}, std::vector<std::string>{"get", id}}) {
    auto printed = mnera(args);
    EXPECT_EQ(printed.code, 0) << args[0] << ": " << printed.err;
    EXPECT_NE(printed.out.find(shown), std::string::npos) << args[0] << ": " << printed.out;
    EXPECT_TRUE(no_controls(printed.out)) << args[0] << ": " << printed.out;
  }
  // In JSON the controls are escaped by JSON itself, so the raw output holds none, yet parsing
  // gives back the exact stored text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"recall", "Deploy notes", "--tag", "ansi", "--max-chars", "0", "--json"},
        std::vector<std::string>{"search", "Deploy notes", "--max-chars", "0", "--json"}}) {
    auto printed = mnera(args);
    ASSERT_EQ(printed.code, 0) << args[0] << ": " << printed.err;
    EXPECT_TRUE(no_controls(printed.out)) << args[0];
    const json answer = json::parse(printed.out);
    bool found = false;
    for (const auto& memory : answer["memories"]) found = found || memory["content"] == content;
    EXPECT_TRUE(found) << args[0] << ": " << printed.out;
  }
}

// Success is 0, a failure reported by the engine is 1, and a refused command line is 2. An unknown
// id is not an error. An empty `err_part` matches any standard error, so those cases check only
// the code and output.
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
      {"two content sources",
       {"remember", "a", "--stdin", "--type", "fact"},
       2,
       "",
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
    // Only a prefix is compared, so a command may print more after the expected line; any failure
    // must leave standard output empty.
    if (k.code == 0) {
      EXPECT_EQ(r.out.substr(0, k.out.size()), k.out);
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(r.err.find(k.err_part), std::string::npos) << r.err;
  }
}

// Makes the parent folders first and replaces any existing file.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The exported archive is sealed with a passphrase and then read back from the file alone.
// `verify` failures exit 2, while `inspect` failures exit 1, and the sealed manifest still reports
// the "rest" exporter.
TEST_F(CliProgram, ArchivesExportedThenInspectedAndVerifiedOffline) {
  ASSERT_EQ(mnera({"remember", "Archives keep their checksums", "--type", "fact"}).code, 0);
  TempDir dir;
  std::string sealed = dir.file("sealed.mnerapack");
  auto exported = mnera({"export", "--out", sealed, "--passphrase", "correct horse"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out.rfind("wrote ", 0), 0u);
  EXPECT_NE(exported.out.find(" bytes to " + sealed), std::string::npos);

  struct Case {
    const char* label;
    std::vector<std::string> args;
    int code;
    std::string out_part;
    std::string err_part;
  } cases[] = {
      {"verify with the passphrase", {"verify", sealed, "--passphrase", "correct horse"}, 0, "ok\n", ""},
      {"verify without it", {"verify", sealed}, 2, "", "verify failed: archive is encrypted; passphrase required"},
      {"verify with a wrong one",
       {"verify", sealed, "--passphrase", "wrong"},
       2,
       "",
       "verify failed: failed to decrypt archive (wrong passphrase or corrupt data)"},
      {"inspect with the passphrase",
       {"inspect", sealed, "--passphrase", "correct horse"},
       0,
       "\"exporter\": \"rest\"",
       ""},
      {"inspect without it", {"inspect", sealed}, 1, "", "archive is encrypted; passphrase required"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto r = run_mnera(k.args);
    EXPECT_EQ(r.code, k.code) << r.err;
    EXPECT_NE(r.out.find(k.out_part), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(k.err_part), std::string::npos) << r.err;
  }
  // The passphrase never shows in what the commands print.
  EXPECT_EQ(exported.out.find("correct horse"), std::string::npos);

  // A damaged archive: the plain export cut in half.
  std::string plain = dir.file("plain.mnerapack");
  ASSERT_EQ(mnera({"export", "--out", plain}).code, 0);
  std::ifstream in(plain, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Half the bytes of a valid archive: a truncated file that both readers must reject.
  write_text(dir.file("cut.mnerapack"), bytes.substr(0, bytes.size() / 2));
  auto damaged = run_mnera({"inspect", dir.file("cut.mnerapack")});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_EQ(run_mnera({"verify", dir.file("cut.mnerapack")}).code, 2);
  auto inspected = run_mnera({"inspect", plain});
  ASSERT_EQ(inspected.code, 0) << inspected.err;
  EXPECT_EQ(json::parse(inspected.out)["source"]["exporter"], "rest");
  EXPECT_EQ(run_mnera({"verify", plain}).out, "ok\n");
}

// An unknown project name still exports and exits 0, but warns that the archive is empty, sealed
// or not. Leaving memories out with `--no-memories` also yields zero memories, yet gives no
// warning.
TEST_F(CliProgram, ExportByProjectNameAndTheEmptyArchiveWarning) {
  ASSERT_EQ(
      mnera({"remember", "Payments settle nightly in batches", "--type", "fact", "--project", "payments-api"}).code, 0);
  TempDir dir;
  const std::string warning = "warning: the archive holds 0 memories";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int memories;  // in the archive
    bool warned;
  } cases[] = {
      {"a project name", {"--project", "payments-api"}, 1, false},
      {"an unknown project name", {"--project", "no-such-project"}, 0, true},
      {"an unknown name, enciphered", {"--project", "no-such-project", "--passphrase", "pw"}, 0, true},
      {"memories left out on purpose", {"--project", "payments-api", "--no-memories"}, 0, false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // `n` numbers each case's archive, so that one case never reads another's.
    const std::string out = dir.file("export-" + std::to_string(++n) + ".mnerapack");
    std::vector<std::string> args{"export", "--out", out};
    args.insert(args.end(), k.args.begin(), k.args.end());
    auto r = mnera(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("wrote ", 0), 0u);
    EXPECT_EQ(r.err.find(warning) != std::string::npos, k.warned) << r.err;
    std::vector<std::string> inspect{"inspect", out};
    // Only the sealed case has "--passphrase" as its third argument, and `inspect` needs the same
    // one back.
    if (k.args.size() > 2 && k.args[2] == "--passphrase") inspect.insert(inspect.end(), {"--passphrase", "pw"});
    auto inspected = run_mnera(inspect);
    ASSERT_EQ(inspected.code, 0) << inspected.err;
    EXPECT_EQ(json::parse(inspected.out)["counts"]["memories"], k.memories);
  }
}

// HOME points at a scratch home that holds two instruction files. Each bullet line becomes one
// draft, three and two, so sending reports 5. `--path` on the empty work folder replaces the home
// scan and finds nothing.
TEST_F(CliProgram, OnboardScansAHomeThenSendsEachFile) {
  TempDir home;
  TempDir work;
  write_text(home.path() / ".claude" / "CLAUDE.md",
             "- Prefer small commits\n- Run the tests before pushing\n- Keep the README short\n");
  write_text(home.path() / ".gemini" / "GEMINI.md", "- Answer in English\n- Cite the file you changed\n");
  std::map<std::string, std::string> env = {{"HOME", home.path().string()}};

  // Run inside the empty work folder, so that only the home is scanned.
  auto dry = run_mnera({"onboard", "--dry-run"}, env, work.path());
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "claude-md: 3 drafts\ngemini-md: 2 drafts\n(dry run \u2014 no inserts)\n");

  auto empty = run_mnera({"onboard", "--dry-run", "--path", work.path().string()}, env, work.path());
  EXPECT_EQ(empty.out, "(dry run \u2014 no inserts)\n");

  auto sent = run_mnera({"onboard", "--url", url()}, env, work.path());
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.out, "claude-md: 3 drafts\ngemini-md: 2 drafts\nimported 5 drafts\n");
  auto found = mnera({"search", "README short", "--json"});
  EXPECT_NE(found.out.find("Keep the README short"), std::string::npos) << found.out;
}

// A refused connection exits 1 and names the full request URL, path included. `forget` without
// `--yes` still exits 2, since the refusal comes before any connection.
TEST(CliProgramAlone, RefusedConnectionNamesTheUrlAndRefusalsNeedNoEngine) {
  // Nothing listens on this address: a bound, never-listening socket's port.
  auto refused = run_mnera({"status"}, {{"MNERA_ENGINE_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("http://127.0.0.1:9/api/v1/status"), std::string::npos) << refused.err;
  auto forget = run_mnera({"forget", "x"}, {{"MNERA_ENGINE_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(forget.code, 2);
}

// Help and version answer on standard output and end with status 0, without any engine.
TEST(CliProgramAlone, HelpAndVersionAnswerWithoutAnEngine) {
  auto version = run_mnera({"--version"});
  EXPECT_EQ(version.code, 0) << version.err;
  // The version line is "mnera " followed by the version file's text.
  EXPECT_EQ(version.out, "mnera " + version_file_text() + "\n");
  auto help = run_mnera({"--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
}

// The engine is started with an API key in its environment. A client without one is answered 401
// and exits 1, while `MNERA_API_KEY` in the client's own environment lets it through.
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

// The manifest nests 100000 arrays, and the five other members are empty. `inspect` stops at 256
// levels and exits 1 with nothing on standard output.
TEST(CliProgramAlone, InspectRefusesAManifestNestedTooDeep) {
  std::string manifest = "{\"counts\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string empty;
  const std::string* contents[] = {&manifest, &empty, &empty, &empty, &empty, &empty};
  std::string archive;
  write_archive(archive, contents, 0);
  TempDir dir;
  write_text(dir.file("deep.mnerapack"), archive);
  auto inspected = run_mnera({"inspect", dir.file("deep.mnerapack")});
  EXPECT_EQ(inspected.code, 1);
  EXPECT_EQ(inspected.out, "");
  EXPECT_NE(inspected.err.find("nesting deeper than 256 levels"), std::string::npos) << inspected.err;
}

TEST(CliProgramAlone, AnswersNestedTooDeepAreRefusedNotFollowed) {
  // An engine (or whatever answers at its address) whose answers nest far deeper than any outside
  // JSON may: the client says so and exits 1 instead of overflowing its stack.
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::size_t depth;
  };
  const Case cases[] = {
      {{"recall", "q"}, "POST", "/api/v1/recall", 50000},
      {{"recall", "q", "--json"}, "POST", "/api/v1/recall", 50000},
      {{"status"}, "GET", "/api/v1/status", 1000000},
      // An error answer's detail is read the same way.
      {{"get", "m1"}, "POST", "/api/v1/get", 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.path);
    // `depth` opening brackets followed by as many closing ones; depth 2 gives {"memories":[[]]}.
    std::string deep = "{\"memories\":" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    // The `get` route answers 404, so the deep text is read as an error detail instead of a
    // result.
    const int status = c.path == "/api/v1/get" ? 404 : 200;
    Router router;
    auto answer = [deep, status](Request&) -> Task<Response> {
      co_return Response::bytes(deep, "application/json", status);
    };
    if (c.method == "GET") {
      router.get(c.path, answer);
    } else {
      router.post(c.path, answer, RouteOptions{BodyKind::Raw});
    }
    TestServer server(
        std::make_shared<Application>(
            std::move(router), AccessPolicy(std::nullopt, AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1")),
        std::make_shared<EventBroadcaster>());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--url", "http://127.0.0.1:" + std::to_string(server.port())});
    auto run = run_mnera(args);
    EXPECT_EQ(run.code, 1) << run.err.substr(0, 300);
    EXPECT_EQ(run.out, "");
    if (status == 200) {
      EXPECT_NE(run.err.find("answered JSON that was refused: nesting deeper than 256 levels"), std::string::npos)
          << run.err.substr(0, 300);
    } else {
      EXPECT_NE(run.err.find("answered 404"), std::string::npos) << run.err.substr(0, 300);
    }
    // The deep body is not echoed back: the message stays under 2000 bytes.
    EXPECT_LT(run.err.size(), 2000u);
  }
}

// The first answer declares 3 GiB with no body at all, so it can only be refused from its head.
// The second declares no length and sends 1 MiB beyond the bound, so it is refused while being
// read. Both messages name the path and the bound.
TEST(CliProgramAlone, AnswersLargerThanAnyRealOneAreRefused) {
  // Whatever answers at the engine's address, the client holds no answer beyond its bound: one
  // that declares a larger body is refused at its head, one that only brings it at the bound.
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t body_bytes;
  };
  const Case cases[] = {
      {"3 GiB declared", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3221225472\r\n\r\n", 0},
      {"more than the bound, length undeclared",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
       cli::MAX_ANSWER_BYTES + (1u << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswerServer server(c.head, c.body_bytes);
    auto run = run_mnera({"status", "--url", server.url()});
    EXPECT_EQ(run.code, 1) << run.err.substr(0, 300);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("/api/v1/status is larger than " + std::to_string(cli::MAX_ANSWER_BYTES) + " bytes"),
              std::string::npos)
        << run.err.substr(0, 300);
  }
}

}  // namespace
}  // namespace mnera::test
