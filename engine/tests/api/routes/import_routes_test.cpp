// The instruction-file routes over HTTP against the real engine program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/routes/routes_fixture.h"
#include "common/ids.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* DEFAULT_PROJECT = "00000000-0000-4000-a000-000000000001";

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

class ImportRoutesTest : public EngineRoutesTest {
 protected:
  std::map<std::string, std::string> engine_env() const override {
    return {{"TMPDIR", engine_tmp_.path().string()}, {"WINDOWS_USERPROFILE", profile_.path().string()}};
  }

  // A multipart/form-data POST of the parts.
  HttpReply upload(const std::string& target, const std::vector<FormPart>& parts) {
    const std::string boundary = "mnera-test-7d1c";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (p.filename) body += "; filename=\"" + *p.filename + "\"";
      body += "\r\n";
      if (p.filename) body += "Content-Type: text/markdown\r\n";
      body += "\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    Headers headers;
    headers.set("content-type", "multipart/form-data; boundary=" + boundary);
    return http_call(port(), "POST", target, std::move(headers), std::move(body));
  }
  json upload_ok(const std::string& target, const std::vector<FormPart>& parts) {
    return expect_json(upload(target, parts), 200, target);
  }

  // The stored memories of the default project, newest first.
  json stored() { return get_ok(std::string("/api/v1/memories?project_id=") + DEFAULT_PROJECT)["memories"]; }
  json stored_with(const std::string& content) {
    for (const auto& m : stored()) {
      if (m["content"] == content) return m;
    }
    return nullptr;
  }
  // The engine's home folder (also its working directory).
  fs::path engine_home() const { return fs::path(engine_->data_dir()).parent_path(); }
  bool engine_tmp_empty() const { return fs::is_empty(engine_tmp_.path()); }

  TempDir engine_tmp_;
  TempDir profile_;
};

TEST_F(ImportRoutesTest, ForeignImportStoresEachNewDraftOnce) {
  const std::string file = "# Rules\n- Always run the tests\n- Deploy key is sk-live12345678abcdef\n";
  json first = upload_ok("/api/v1/import/foreign", {{"file", R"(..\..\up/dir\AGENTS.md)", file}});
  EXPECT_EQ(first["source_format"], "codex-agents");
  EXPECT_EQ(first["inserted"], 2);
  EXPECT_EQ(first["dry_run"], false);
  ASSERT_EQ(first["drafts"].size(), 2u);
  EXPECT_EQ(first["drafts"][0], json({{"content", "Always run the tests"},
                                      {"memory_type", "preference"},
                                      {"source_agent", "imported:codex"},
                                      {"importance", 0.6},
                                      {"tags", {"imported", "codex-agents", "rules"}},
                                      {"project_id", nullptr},
                                      {"content_hash", sha256_hex("Always run the tests")}}));
  EXPECT_EQ(first["drafts"][1]["content"], "Deploy key is sk-live12345678abcdef");

  json again =
      upload_ok("/api/v1/import/foreign", {{"file", "AGENTS.md", file}, {"format", std::nullopt, "codex-agents"}});
  EXPECT_EQ(again["inserted"], 0);
  EXPECT_EQ(again["drafts"], first["drafts"]);

  // Stored redacted under the draft's own hash, with a vector that recall finds by meaning.
  json memories = stored();
  ASSERT_EQ(memories.size(), 2u);
  json secret = stored_with("Deploy key is [REDACTED]");
  ASSERT_FALSE(secret.is_null()) << memories.dump();
  EXPECT_EQ(secret["content_hash"], first["drafts"][1]["content_hash"]);
  json rule = stored_with("Always run the tests");
  ASSERT_FALSE(rule.is_null());
  EXPECT_EQ(rule["embedding_id"], rule["id"]);
  EXPECT_EQ(rule["source_agent"], "imported:codex");
  EXPECT_EQ(rule["tags"], json({"imported", "codex-agents", "rules"}));
  EXPECT_EQ(rule["source_session"], nullptr);
  json recalled = recall({{"query", "Always run the tests"}});
  EXPECT_EQ(recalled["retrieval_mode"], "semantic");
  EXPECT_EQ(contents_of(recalled["memories"]).at(0), "Always run the tests");
  EXPECT_TRUE(engine_tmp_empty());
}

TEST_F(ImportRoutesTest, ForeignImportStoresMemoriesWhenTheModelFails) {
  standin().inject({{"route", "embed"}, {"status", 500}, {"count", 20}, {"body", {{"error", "boom"}}}});
  json answer = upload_ok("/api/v1/import/foreign", {{"file", "CLAUDE.md", "- first rule\n- second rule\n"}});
  EXPECT_EQ(answer["inserted"], 2);
  json memories = stored();
  ASSERT_EQ(memories.size(), 2u);
  for (const auto& m : memories) EXPECT_EQ(m["embedding_id"], nullptr) << m.dump();
}

TEST_F(ImportRoutesTest, ForeignImportNamesAndFormats) {
  struct Case {
    const char* label;
    std::optional<std::string> filename;
    std::optional<std::string> format;
    int status;
    json expected;  // source_format, or the error detail
  };
  const Case cases[] = {
      {"no file name is CLAUDE.md", std::nullopt, std::nullopt, 200, "claude-md"},
      {"empty file name", "", "auto", 200, "claude-md"},
      {"a name ending in a parent step", "notes/..", std::nullopt, 200, "claude-md"},
      {"a Windows path", R"(C:\Users\me\GEMINI.md)", std::nullopt, 200, "gemini-md"},
      {"format chosen over the name", "CLAUDE.md", "gemini-md", 200, "gemini-md"},
      {"unknown format", "CLAUDE.md", "bogus", 400, "unknown format: bogus"},
      {"no importer for the name", "notes.txt", "auto", 400, "unknown format: auto"},
      {"a 300-character name with a format", std::string(300, 'n'), "claude-md", 200, "claude-md"},
      {"a 300-character name with another format", std::string(296, 'n') + ".txt", "gemini-md", 200, "gemini-md"},
      {"a 300-character name without an importer", std::string(300, 'n'), "auto", 400, "unknown format: auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<FormPart> parts{{"file", c.filename, "- Keep it small\n"}};
    if (c.format) parts.push_back({"format", std::nullopt, *c.format});
    HttpReply reply = upload("/api/v1/import/foreign?dry_run=true", parts);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.json()["source_format"], c.expected);
      EXPECT_EQ(reply.json()["drafts"].size(), 1u);
    } else {
      EXPECT_EQ(reply.json(), json({{"detail", c.expected}}));
    }
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(engine_tmp_empty());
}

TEST_F(ImportRoutesTest, ForeignImportDryRunAndBadRequests) {
  json dry = upload_ok("/api/v1/import/foreign?dry_run=true",
                       {{"file", "CLAUDE.md", "- one\n- two\n"}, {"project", std::nullopt, "dry-project"}});
  EXPECT_EQ(dry["inserted"], 0);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["drafts"].size(), 2u);
  EXPECT_TRUE(stored().empty());

  HttpReply missing = upload("/api/v1/import/foreign?dry_run=perhaps", {{"format", std::nullopt, "auto"}});
  ASSERT_EQ(missing.status, 422) << missing.body;
  json locs = json::array();
  const json detail = missing.json()["detail"];
  for (const auto& e : detail) locs.push_back(e["loc"]);
  EXPECT_EQ(locs, json::array({json::array({"query", "dry_run"}), json::array({"body", "file"})}));

  Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=zz");
  HttpReply malformed = http_call(port(), "POST", "/api/v1/import/foreign", headers, "--zz\r\nno end");
  EXPECT_EQ(malformed.status, 400) << malformed.body;

  // An upload that cannot be read as an instruction file is the client's fault, named by the
  // importer's file name rather than by the temporary file.
  HttpReply not_utf8 = upload("/api/v1/import/foreign?dry_run=true", {{"file", "notes/AGENTS.md", "- r\xff\xfe\n"}});
  ASSERT_EQ(not_utf8.status, 400) << not_utf8.body;
  EXPECT_EQ(not_utf8.json(), json({{"detail", "AGENTS.md: not valid UTF-8"}}));

  // A note index reads only what lies beside it in the upload's own folder.
  json index = upload_ok("/api/v1/import/foreign",
                         {{"file", "MEMORY.md", "[a](/etc/hostname) [b](../../../../etc/passwd) [c](MEMORY.md)\n"}});
  EXPECT_EQ(index["source_format"], "claude-memory");
  ASSERT_EQ(index["drafts"].size(), 1u);
  EXPECT_EQ(index["drafts"][0]["content"], "[a](/etc/hostname) [b](../../../../etc/passwd) [c](MEMORY.md)");
  EXPECT_TRUE(engine_tmp_empty());
}

TEST_F(ImportRoutesTest, DraftsBeyondTheirBudgetAreRefused) {
  // An index of about 30 KB that links itself 1,100 times would give about 33 MB of drafts.
  std::string index = "# Index\n" + std::string(10000, 'p') + "\n";
  for (int i = 0; i < 1100; ++i) index += "- [Self " + std::to_string(i) + "](MEMORY.md)\n";
  write_file(profile_.path() / "scan" / "MEMORY.md", index);
  const json refused = {{"detail",
                         "the drafts of one import or scan may hold at most 33554432 bytes of text; "
                         "these hold more"}};
  struct Case {
    const char* label;
    std::function<HttpReply()> call;
  };
  const Case cases[] = {
      {"a foreign import",
       [&] {
         return upload("/api/v1/import/foreign", {{"file", "MEMORY.md", index}});
       }},
      {"a dry run",
       [&] {
         return upload("/api/v1/import/foreign?dry_run=true", {{"file", "MEMORY.md", index}});
       }},
      {"an onboarding scan",
       [&] { return get("/api/v1/onboarding/scan?path=" + (profile_.path() / "scan").string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpReply reply = c.call();
    ASSERT_EQ(reply.status, 400) << reply.body.substr(0, 200);
    EXPECT_EQ(reply.json(), refused);
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(engine_tmp_empty());

  // Linked twice is still two drafts.
  json twice =
      upload_ok("/api/v1/import/foreign?dry_run=true", {{"file", "MEMORY.md", "[a](MEMORY.md) [b](MEMORY.md)"}});
  EXPECT_EQ(twice["drafts"].size(), 2u);
}

TEST_F(ImportRoutesTest, OnboardingScanFindsInstructionFiles) {
  write_file(engine_home() / ".claude" / "CLAUDE.md", "- Use tabs\n");
  write_file(engine_home() / ".gemini" / "GEMINI.md", "- Short answers\n");
  write_file(profile_.path() / ".codex" / "AGENTS.md", "- Lint first\n");

  // The default roots: the home's agent folders, then the working directory (the home itself),
  // which reaches the same files again.
  json scan = get_ok("/api/v1/onboarding/scan");
  std::vector<std::string> paths;
  for (const auto& f : scan["findings"]) paths.push_back(f["path"]);
  const std::string claude = (engine_home() / ".claude" / "CLAUDE.md").string();
  const std::string gemini = (engine_home() / ".gemini" / "GEMINI.md").string();
  EXPECT_EQ(paths, (std::vector<std::string>{claude, gemini, claude, gemini}));
  EXPECT_EQ(scan["findings"][0]["source_format"], "claude-md");
  EXPECT_EQ(scan["findings"][0]["drafts"][0]["tags"], json({"imported", "claude-md", "onboarded"}));

  json translated = get_ok("/api/v1/onboarding/scan?path=%25userprofile%25%5C.codex&path=%2Fno%2Fsuch%2Ffolder");
  ASSERT_EQ(translated["findings"].size(), 1u);
  EXPECT_EQ(translated["findings"][0]["path"], (profile_.path() / ".codex" / "AGENTS.md").string());
  EXPECT_EQ(translated["findings"][0]["source_format"], "codex-agents");

  write_file(profile_.path() / "bad" / "CLAUDE.md", "- caf\xE9\n");
  HttpReply failed = get("/api/v1/onboarding/scan?path=" + (profile_.path() / "bad").string());
  EXPECT_EQ(failed.status, 500);
}

TEST_F(ImportRoutesTest, OnboardingImportTagsAndSkipsKnownHashes) {
  json a = {{"content", "Prefer small commits"},
            {"memory_type", "preference"},
            {"source_agent", "imported:codex"},
            {"tags", {"imported"}}};
  json b = {{"content", "Uses CMake"},
            {"memory_type", "fact"},
            {"source_agent", "imported:claude-code"},
            {"importance", 1.7},
            {"tags", {"onboarded", "x"}}};
  json answer = post_ok("/api/v1/onboarding/import", {{"drafts", {a, b}}});
  EXPECT_EQ(answer, json({{"inserted", 2}, {"skipped", 0}}));
  json stored_a = stored_with("Prefer small commits");
  ASSERT_FALSE(stored_a.is_null());
  EXPECT_EQ(stored_a["tags"], json({"imported", "onboarded"}));
  EXPECT_EQ(stored_a["content_hash"], sha256_hex("Prefer small commits"));
  EXPECT_EQ(stored_with("Uses CMake")["tags"], json({"onboarded", "x"}));
  EXPECT_EQ(stored_with("Uses CMake")["importance"], 1.0);

  // Archived memories count as present.
  post_ok("/api/v1/forget", {{"memory_id", stored_a["id"]}});
  EXPECT_EQ(post_ok("/api/v1/onboarding/import", {{"drafts", {a, b}}}), json({{"inserted", 0}, {"skipped", 2}}));

  // A draft that is not a valid memory draft is the client's error, said where it is, and no
  // draft of the request is stored.
  json c = {{"content", "Runs on Debian"}, {"memory_type", "fact"}, {"source_agent", "x"}};
  const json bad_drafts[] = {
      {{"content", "Bad"}, {"memory_type", "note"}, {"source_agent", "x"}},  // no such type
      {{"content", "Bad"}, {"memory_type", "fact"}},                         // no source agent
      {{"content", 5}, {"memory_type", "fact"}, {"source_agent", "x"}},
  };
  for (const json& bad : bad_drafts) {
    HttpReply refused = post("/api/v1/onboarding/import", {{"drafts", {c, bad}}});
    ASSERT_EQ(refused.status, 422) << bad.dump();
    json loc = refused.json()["detail"][0]["loc"];
    EXPECT_EQ(json(std::vector<json>(loc.begin(), loc.begin() + 3)), json({"body", "drafts", 1})) << loc.dump();
    EXPECT_TRUE(stored_with("Runs on Debian").is_null());
  }

  HttpReply not_objects = post("/api/v1/onboarding/import", {{"drafts", {"text"}}});
  ASSERT_EQ(not_objects.status, 422);
  EXPECT_EQ(not_objects.json()["detail"][0]["loc"], json({"body", "drafts", 0}));
  EXPECT_EQ(post("/api/v1/onboarding/import", json::object()).status, 422);
}

}  // namespace
}  // namespace mnera::test
