// The commands' requests and printed lines, with a transport that records calls and answers as
// told.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands.h"
#include "cli/output.h"

namespace mnera::cli {
namespace {

using ojson = nlohmann::ordered_json;

// One request as the transport saw it: `get` leaves body and parts empty, `post` fills only the
// body, `post_form` fills only the parts.
struct Call {
  std::string method;
  std::string url;
  std::string body;
  std::vector<FormPart> parts;
};

// Stands in for the engine's transport: every call is appended to `calls` in order and gets back
// the same `answer`, which a test sets before it runs a command.
class RecordingHttp : public CliHttp {
 public:
  // Status 200 with an empty JSON object, so a command succeeds unless a test changes the answer.
  HttpAnswer answer{200, "{}"};
  std::vector<Call> calls;

  HttpAnswer get(const std::string& url) override {
    calls.push_back({"GET", url, "", {}});
    return answer;
  }
  HttpAnswer post(const std::string& url, const std::string& body) override {
    calls.push_back({"POST", url, body, {}});
    return answer;
  }
  HttpAnswer post_form(const std::string& url, const std::vector<FormPart>& parts) override {
    calls.push_back({"POST", url, "", parts});
    return answer;
  }
  // Needs at least one recorded call whose body is JSON; after a `get` or `post_form` the body is
  // empty, and parsing it throws.
  ojson last_body() const { return ojson::parse(calls.back().body); }
};

// Each test gets a fresh transport, output and input, all bound into the context `c` that every
// command receives.
class CliCommands : public ::testing::Test {
 protected:
  RecordingHttp http;
  std::ostringstream out;
  std::istringstream in{"from stdin"};
  // Commands print into `out`; `in` yields "from stdin" when a command takes its content from
  // standard input, as `cmd_remember` does below.
  CommandContext c{http, "http://engine", false, out, in};
};

// Limits count code points, not bytes. A longer text keeps limit-1 of them plus an ellipsis, so
// "abcdefgh" at 5 gives "abcd…". Text at the limit is unchanged, and zero or a negative limit
// turns truncation off. Each é is two bytes, yet at limit 3 two of them stay.
TEST(CliOutput, TruncationCountsCodePoints) {
  struct Case {
    std::string text;
    long long limit;
    std::string expected;
  } cases[] = {
      {"abcdefgh", 5, "abcd\u2026"},
      {"abcde", 5, "abcde"},
      {"abcdefgh", 0, "abcdefgh"},
      {"abcdefgh", -3, "abcdefgh"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\u2026"},
  };
  // The text goes into the failure message so that a failing case can be told apart.
  for (const auto& k : cases) EXPECT_EQ(truncate_text(k.text, k.limit), k.expected) << k.text;
}

// Control characters become visible, whole, even when a write splits a two-byte C1 control.
TEST(CliOutput, ControlCharactersAreShownEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain text, tabs and line feeds pass", "a\tb\nc d", "a\tb\nc d"},
      {"escape sequences", "\x1b]0;title\x07\x1b[2J\x1b[31mok\x1b[0m", "\\x1b]0;title\\x07\\x1b[2J\\x1b[31mok\\x1b[0m"},
      {"carriage return", "done\r\x1b[K", "done\\r\\x1b[K"},
      {"nul, backspace, form feed, vertical tab", std::string("a\0b\bc\fd\ve", 9), "a\\x00b\\x08c\\x0cd\\x0be"},
      {"C1 controls as UTF-8",
       "\xc2\x9b"
       "31m \xc2\x85 \xc2\x9d",
       "\\x9b31m \\x85 \\x9d"},
      {"other two-byte letters pass",
       "\xc2\xa0"
       "caf\xc3\xa9 \xc2\xc2\x9b",
       "\xc2\xa0"
       "caf\xc3\xa9 \xc2\\x9b"},
      {"a lead byte at the end passes", "x\xc2", "x\xc2"},
      {"delete", "rm\x7f\x7f -rf", "rm\\x7f\\x7f -rf"},
      {"other UTF-8 passes", "\u65e5\u672c \U0001F600 \u00a0 \u2028 \u200b \u2070 \u20ac",
       "\u65e5\u672c \U0001F600 \u00a0 \u2028 \u200b \u2070 \u20ac"},
      {"bidirectional embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"bidirectional isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"bidirectional marks", "\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      {"a file name shown reversed", "invoice_\u202egpj.exe", "invoice_\\u202egpj.exe"},
      {"neighbours of the controls pass", "\u200d\u2010\u2029\u202f\u2065\u206a\u061b\u061d",
       "\u200d\u2010\u2029\u202f\u2065\u206a\u061b\u061d"},
      {"cut sequences pass", "\xe2\x80 \xe2 \xd8 x\xe2\x80", "\xe2\x80 \xe2 \xd8 x\xe2\x80"},
      {"a lead byte before a control", "\xe2\xe2\x80\xae\xd8\xc2\x85", "\xe2\\u202e\xd8\\x85"},
  };
  // Each case is checked twice: once on the whole string, and once byte by byte through the
  // buffer. The buffer must therefore hold a lead byte until the next byte decides it, and must
  // still release a trailing one.
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.shown) << c.name;
    // The same through a stream, one character at a time.
    std::stringbuf sink;
    {
      // The inner scope ends the buffer's life before `sink` is read, so any byte it still holds
      // must be out by then.
      ControlEscapingBuffer escaping(&sink);
      std::ostream out(&escaping);
      for (char ch : c.text) out << ch;
      out.flush();
    }
    EXPECT_EQ(sink.str(), c.shown) << c.name;
  }
}

// The answer holds a non-object, 7, which is dropped while the numbering stays 1, 2. A memory with
// no type prints "unknown", one with no importance prints "?", and one with no tags prints an
// empty list. `max_chars` 5 cuts "abcdefgh" to four letters plus an ellipsis.
TEST_F(CliCommands, RecallSendsFilterOnlyWhenItHasMembers) {
  http.answer.body = R"({"memories": [{"content": "abcdefgh", "memory_type": "fact", "importance": 0.5,
                         "tags": ["a", "b"]}, 7, {"id": "m2", "content": "xy"}]})";
  RecallArgs args;
  args.query = "q";
  args.max_chars = 5;
  cmd_recall(c, args);
  EXPECT_EQ(http.calls.back().url, "http://engine/api/v1/recall");
  // The exact match shows that an empty filter is left out of the body and that the limit defaults
  // to 10.
  EXPECT_EQ(http.last_body(), ojson::parse(R"({"query": "q", "limit": 10})"));
  // Entries that are not objects are dropped before printing; a lean memory has no id.
  EXPECT_EQ(out.str(),
            "1. (lean) [fact importance=0.5 tags=a,b]\nabcd\u2026\n2. m2 [unknown importance=? tags=]\nxy\n");

  // A minimum importance of 0.0 still counts as set: presence, not value, puts it in the filter.
  // `debug` adds a query parameter, not a body member.
  args.filter.min_importance = 0.0;
  args.filter.tags = {"t"};
  args.filter.include_archived = true;
  args.debug = true;
  cmd_recall(c, args);
  EXPECT_EQ(http.calls.back().url, "http://engine/api/v1/recall?debug=true");
  EXPECT_EQ(http.last_body()["filter"],
            ojson::parse(R"({"tags": ["t"], "min_importance": 0.0, "include_archived": true})"));
}

// Keys come out sorted ("count" before "memories", though the engine sent them the other way),
// indented by two, and with non-ASCII escaped. Truncation still applies: "héllo world" at 4
// becomes "hél…".
TEST_F(CliCommands, JsonOutputIsSortedIndentedAscii) {
  http.answer.body = R"({"memories": [{"content": "h\u00e9llo world", "id": "x"}], "count": 1})";
  c.json = true;
  SearchArgs args;
  args.query = "q";
  args.max_chars = 4;
  cmd_search(c, args);
  EXPECT_EQ(out.str(),
            "{\n  \"count\": 1,\n  \"memories\": [\n    {\n      \"content\": \"h\\u00e9l\\u2026\",\n"
            "      \"id\": \"x\"\n    }\n  ]\n}\n");
  // Search pages default to page 1 with 20 entries.
  EXPECT_EQ(http.last_body(), ojson::parse(R"({"query": "q", "page": 1, "page_size": 20})"));
}

// An empty target list is still sent as []. The project name is percent-encoded, slash included,
// so "../" cannot climb the URL path. An empty second audit argument is left out, and stdin
// content gets importance 0.5.
TEST_F(CliCommands, RequestShapes) {
  cmd_share(c, "m1", {});
  EXPECT_EQ(http.last_body(), ojson::parse(R"({"memory_id": "m1", "target_agents": []})"));
  cmd_get(c, "m1", false, 0);
  EXPECT_EQ(http.last_body(), ojson::parse(R"({"memory_id": "m1", "include_archived": false})"));
  cmd_project_context(c, "my app/../x");
  EXPECT_EQ(http.calls.back().url, "http://engine/api/v1/project/my%20app%2F..%2Fx/context");
  cmd_audit(c, "global", "");
  EXPECT_EQ(http.last_body(), ojson::parse(R"({"scope": "global"})"));

  RememberArgs remember;
  remember.from_stdin = true;
  remember.memory_type = "fact";
  cmd_remember(c, remember);
  EXPECT_EQ(http.last_body(), ojson::parse(R"({"content": "from stdin", "type": "fact", "importance": 0.5})"));
}

// Each refusal throws `CliExit` with code 2 before the transport is touched. An empty `content`
// still counts as a source, so together with `--stdin` it makes two.
TEST_F(CliCommands, RefusalsBeforeAnyRequest) {
  RememberArgs two_sources;
  two_sources.content = "";
  two_sources.from_stdin = true;
  RememberArgs none;
  struct Case {
    const char* label;
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {"two content sources", [&] { cmd_remember(c, two_sources); },
       "provide exactly one memory content source: argument, --stdin, or --file"},
      {"no content source", [&] { cmd_remember(c, none); },
       "provide exactly one memory content source: argument, --stdin, or --file"},
      {"forget without --yes", [&] { cmd_forget(c, "m1", false); }, "refusing to archive memory without --yes"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    try {
      k.run();
      // Reached only when the command returned instead of refusing.
      ADD_FAILURE() << "no refusal";
    } catch (const CliExit& e) {
      EXPECT_EQ(e.code, 2);
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
  // Checked after every case has run: none of them sent a request.
  EXPECT_TRUE(http.calls.empty());
}

// A non-success answer throws with code 1. The message gives the method, the URL and the status,
// followed by the engine's `detail` text, and nothing is printed to `out`.
TEST_F(CliCommands, ErrorsCarryTheEnginesDetail) {
  http.answer = {404, R"({"detail": "Project not found"})"};
  try {
    cmd_project_context(c, "nope");
    ADD_FAILURE() << "no error";
  } catch (const CliExit& e) {
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(std::string(e.what()), "GET http://engine/api/v1/project/nope/context answered 404: Project not found");
  }
  EXPECT_EQ(out.str(), "");
}

// With the confirmation flag false, the import URL carries `dry_run=true`. The file travels as a
// single form part with its base name, archive content type and raw bytes, and the result is
// printed in the engine's member order, unlike search's sorted keys.
TEST_F(CliCommands, ImportsAreDryRunsUnlessConfirmed) {
  std::string path = ::testing::TempDir() + "/cli-snap.mnerapack";
  {
    std::ofstream f(path, std::ios::binary);
    f << "bytes";
  }
  http.answer.body = R"({"mode": "dry_run", "inserted": {"memories": 1}, "skipped": {}, "errors": []})";
  cmd_import(c, path, false, "");
  EXPECT_EQ(http.calls.back().url, "http://engine/api/v1/import?dry_run=true");
  ASSERT_EQ(http.calls.back().parts.size(), 1u);
  EXPECT_EQ(http.calls.back().parts[0].filename, "cli-snap.mnerapack");
  EXPECT_EQ(http.calls.back().parts[0].content_type, "application/x-mnerapack");
  EXPECT_EQ(http.calls.back().parts[0].data, "bytes");
  // The engine's member order is kept.
  EXPECT_EQ(out.str(),
            "{\n  \"mode\": \"dry_run\",\n  \"inserted\": {\n    \"memories\": 1\n  },\n"
            "  \"skipped\": {},\n  \"errors\": []\n}\n");

  // Here the URL has no dry_run parameter, and the format and project follow the file as two extra
  // form parts.
  cmd_import_foreign(c, path, "auto", "proj", true);
  EXPECT_EQ(http.calls.back().url, "http://engine/api/v1/import/foreign");
  const auto& parts = http.calls.back().parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].name, "format");
  EXPECT_EQ(parts[1].data, "auto");
  EXPECT_EQ(parts[2].name, "project");
  EXPECT_EQ(parts[2].data, "proj");
}

}  // namespace
}  // namespace mnera::cli
