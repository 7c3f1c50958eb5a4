// Inputs shaped to make the real engine work or hold far more than they cost to send: wide lists
// in bodies and archive lines, archives of many members, uploads that together pass what the
// engine may hold, and a stop during a long import. Each must stay within a bound far from what
// it cost before these inputs were bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/test_support.h"
#include "transfer/archive_format.h"
#include "transfer/archive_test_util.h"

namespace mnera::test {
namespace hostile_inputs {  // named: the area's files are compiled together

using ojson = nlohmann::ordered_json;
constexpr std::size_t MiB = 1024 * 1024;
constexpr std::string_view BOUNDARY = "hostile-boundary";

Headers json_headers() {
  Headers h;
  h.set("content-type", "application/json");
  return h;
}

Headers upload_headers() {
  Headers h;
  h.set("content-type", "multipart/form-data; boundary=" + std::string(BOUNDARY));
  return h;
}

// An upload form whose only part is `file`.
std::string upload_form(const std::string& file, std::string_view filename = "snap.mnerapack") {
  std::string body = "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     std::string(filename) + "\"\r\n\r\n";
  body += file;
  body += "\r\n--" + std::string(BOUNDARY) + "--\r\n";
  return body;
}

// An archive whose memory member is `memories`, with a valid manifest and checksums.
std::string archive_of(const std::string& memories) {
  const std::string manifest =
      R"({"schema_version":"1.0.0","mnera_version":"0.3.1","created_at":"2026-01-01T00:00:00Z",)"
      R"("source":{"host":"h","postgres_version":"unknown","exporter":"cli"},"scope":{},"counts":{},"encryption":null})";
  const std::string empty;
  const std::string* checked[] = {&memories, &empty, &empty, &empty};
  const std::string checksums = checksums_text(checked);
  const std::string* contents[] = {&manifest, &memories, &empty, &empty, &empty, &checksums};
  std::string out;
  write_archive(out, contents, 1767225600);
  return out;
}

// The archive line of a fact memory `id` of the default project holding `content`.
std::string fact_line(const std::string& id, const std::string& content) {
  StoredMemoryRecord m;
  m.id = id;
  m.content = content;
  m.content_hash = sha256_hex(m.content);
  m.memory_type = "fact";
  m.source_agent = "a";
  m.project_id = "00000000-0000-4000-a000-000000000001";
  m.created_at = m.updated_at = "2026-03-01T10:00:00Z";
  return memory_line(m);
}

// The raw HTTP request of an import of `upload`.
std::string import_request(std::uint16_t port, const std::string& upload, std::string_view target = "/api/v1/import") {
  const std::string form = upload_form(upload);
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=" + std::string(BOUNDARY) +
         "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
}

TEST(HostileInputs, WideListsInBodiesAndArchiveLinesAnswerBoundedErrors) {
  EngineProcess engine;
  ASSERT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
  const std::size_t peak_before = peak_resident_bytes(engine.pid());

  // Four hundred thousand list items of the wrong type, and the same list where a text belongs.
  const std::string numbers = "[" + repeated("1", 400000) + "]";
  struct Case {
    const char* name;
    std::string body;
    std::string first;   // the type of the first error
    std::size_t listed;  // errors listed
  };
  const Case cases[] = {
      // A list far longer than any request needs is refused by its length, before its items.
      {"numbers for text tags", R"({"content":"x","type":"fact","tags":)" + numbers + "}", "too_long", 1},
      {"objects for text tags", R"({"content":"x","type":"fact","tags":[)" + repeated("{}", 400000) + "]}", "too_long",
       1},
      {"list for the content, other members missing", R"({"content":)" + numbers + "}", "string_type", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = http_call(engine.port(), "POST", "/api/v1/remember", json_headers(), c.body);
    ASSERT_EQ(reply.status, 422) << reply.body.substr(0, 300);
    EXPECT_LT(reply.body.size(), 64 * 1024u);
    ojson detail = reply.ordered_json()["detail"];
    ASSERT_EQ(detail.size(), c.listed) << reply.body.substr(0, 300);
    EXPECT_EQ(detail[0]["type"], c.first);
  }

  // An archive whose one memory line is a list of a million empty objects (a few KiB uploaded).
  const std::string line = R"({"tags":[)" + repeated("{}", 1000000) + "]}\n";
  const std::string upload = archive_of(line);
  EXPECT_LT(upload.size(), 64 * 1024u);
  HttpReply imported = http_call(engine.port(), "POST", "/api/v1/import", upload_headers(), upload_form(upload));
  ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
  ojson errors = imported.ordered_json()["errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_LT(errors[0].get<std::string>().size(), 4096u);

  // The parse tree of a million empty objects takes about 80 MiB; the error lists that the first
  // body alone used to build took about 750 MiB.
  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(300 * MiB))
      << "peak before " << peak_before << ", after " << peak_after;
  EXPECT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
}

TEST(HostileInputs, ArchivesOfManyEntriesAreRefusedWithoutHoldingTheirNames) {
  // Empty members of distinct names: about a hundredth of their tar size once compressed.
  std::vector<TarEntry> entries;
  for (int i = 0; i < 200000; ++i) entries.push_back({"mnerapack/junk-" + std::to_string(i), ""});
  const std::string upload = make_tar(entries);
  TempDir dir;
  const std::string path = dir.file("many.mnerapack");
  {
    std::ofstream out(path, std::ios::binary);
    out << upload;
  }

  EngineProcess engine;
  ASSERT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
  const std::size_t peak_before = peak_resident_bytes(engine.pid());
  // A refused archive is an error of the import (500); the engine stops at the entry limit.
  HttpReply refused = http_call(engine.port(), "POST", "/api/v1/import", upload_headers(), upload_form(upload));
  EXPECT_EQ(refused.status, 500) << refused.body.substr(0, 300);
  EXPECT_TRUE(
      wait_until([&] { return engine.stderr_text().find("archive holds more than 1000 entries") != std::string::npos; },
                 std::chrono::seconds(10)))
      << engine.stderr_text();
  // About 5 MiB; holding every name and digest took about 50 MiB.
  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(24 * MiB))
      << "peak before " << peak_before << ", after " << peak_after;

  // The command line reads archives with the same bound.
  Process inspect = Process::spawn(
      {.argv = {bin_path("mnera"), "inspect", path}, .stdout_mode = Output::capture, .stderr_mode = Output::capture});
  std::optional<ExitStatus> status = inspect.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(inspect.stderr_text().find("archive holds more than 1000 entries"), std::string::npos)
      << inspect.stderr_text();
}

TEST(HostileInputs, BytesInFlightAreBoundedAcrossRequests) {
  constexpr std::size_t BUDGET = 48 * MiB;
  EngineProcess engine({.env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(BUDGET)}}});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(engine.port()) + "\r\n";
  const std::string form_type = "Content-Type: multipart/form-data; boundary=" + std::string(BOUNDARY) + "\r\n";
  auto upload_head = [&](std::string_view target, std::size_t length) {
    return "POST " + std::string(target) + " HTTP/1.1\r\n" + host + form_type +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::size_t peak_before = peak_resident_bytes(engine.pid());

  // One upload of 34 MiB is on its way: its bytes are held against the budget as they arrive
  // (36 MiB for bulk holders; 12 MiB are kept for small bodies).
  HttpConnection first(engine.port());
  first.send_raw(upload_head("/api/v1/import", 34 * MiB) + std::string(30 * MiB, 'x'));

  // Heads that ask for more than the foreign importer reads at all, or for more than the engine
  // ever holds for bulk bodies, are answered before their bodies are sent; one that asks for more
  // than is left is read, as what it declares holds nothing.
  for (const auto& [target, length] : {std::pair{"/api/v1/import/foreign", 9 * MiB}, {"/api/v1/import", 37 * MiB}}) {
    SCOPED_TRACE(target);
    HttpConnection refused(engine.port());
    refused.send_raw(upload_head(target, length));
    EXPECT_EQ(refused.read_reply().status, 413);
  }
  // A body of unknown length that passes what is left makes room: the first upload, which holds
  // most, is cut off and told why.
  HttpConnection chunked(engine.port());
  chunked.send_raw("POST /api/v1/import HTTP/1.1\r\n" + host + form_type + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "100000\r\n" + std::string(MiB, 'y') + "\r\n";
  std::string chunks;
  for (int i = 0; i < 9; ++i) chunks += chunk;
  chunked.send_raw(chunks + "0\r\n\r\n");
  HttpReply read_whole = chunked.read_reply();
  EXPECT_NE(read_whole.status, 408) << read_whole.body;
  EXPECT_NE(read_whole.status, 503) << read_whole.body;
  HttpReply cut = first.read_reply();
  EXPECT_EQ(cut.status, 408);
  EXPECT_NE(cut.body.find("cut for a busy engine"), std::string::npos) << cut.body;
  // A body that fits, but whose parse tree the budget could never hold, is refused for good: a
  // million and a half empty objects in 4 MiB of text take about 100 MiB once parsed.
  HttpReply tree = http_call(engine.port(), "POST", "/api/v1/remember", json_headers(),
                             R"({"content":"x","type":"fact","tags":[)" + repeated("{}", 1400000) + "]}");
  EXPECT_EQ(tree.status, 413) << tree.body.substr(0, 300);
  EXPECT_FALSE(tree.header("retry-after"));
  // Small requests go on meanwhile.
  EXPECT_EQ(http_call(engine.port(), "GET", "/health").status, 200);

  HttpReply again =
      http_call(engine.port(), "POST", "/api/v1/import", upload_headers(), upload_form(std::string(30 * MiB, 'z')));
  EXPECT_EQ(again.status, 500) << again.body.substr(0, 200);  // read whole, refused as no archive

  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(BUDGET + 64 * MiB))
      << "peak before " << peak_before << ", after " << peak_after;
}

TEST(HostileInputs, AStopEndsALongImportPromptly) {
  // Twenty million empty objects: about 60 MiB of lines in well under a MiB of upload.
  std::string lines;
  lines.reserve(60 * MiB);
  for (int i = 0; i < 20000000; ++i) lines += "{}\n";
  const std::string upload = archive_of(lines);
  lines.clear();

  EngineProcess engine;
  HttpConnection client(engine.port());
  client.send_raw(import_request(engine.port(), upload));
  ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
  // Safety net only: the import ends at its next batch, and the engine well within this.
  std::optional<ExitStatus> status = engine.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the engine was still importing a minute after SIGTERM";
  EXPECT_TRUE(status->ok()) << engine.stderr_text();
}

TEST(HostileInputs, AWideArchiveLineIsALineErrorNotAParse) {
  // One line of 48 MiB of empty objects: about 50 KiB of upload, whose parse took 1.2 GB.
  std::string wide = "{\"id\":\"w1\",\"x\":[";
  wide.reserve(48 * MiB + 64);
  while (wide.size() < 48 * MiB) wide += "{},{},{},{},{},{},{},{},";
  wide += "{}]}\n";
  const std::string upload = archive_of(wide);
  wide.clear();
  wide.shrink_to_fit();
  EngineProcess engine;
  ASSERT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
  const std::size_t peak_before = peak_resident_bytes(engine.pid());
  HttpReply imported =
      http_call(engine.port(), "POST", "/api/v1/import?dry_run=true", upload_headers(), upload_form(upload));
  ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
  ojson errors = imported.ordered_json()["errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].get<std::string>().rfind("memory parse error: line would make ", 0), 0u) << errors[0];
  // The line's text is held (48 MiB), never its parse.
  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(256 * MiB))
      << "peak before " << peak_before << ", after " << peak_after;
}

TEST(HostileInputs, ImportsThatCannotAllFitTakeTurnsRatherThanAllFail) {
  // Three archives of 16 MiB of text in lines of 1 MiB each (each compressed to well under a MiB),
  // sent at once to an engine that may hold 48 MiB for requests in flight: any two of them
  // together hold more than that with their records.
  constexpr std::size_t BUDGET = 48 * MiB;
  constexpr int LINES = 16;
  std::vector<std::string> uploads;
  for (int a = 0; a < 3; ++a) {
    std::string memories;
    for (int i = 0; i < LINES; ++i) {
      memories +=
          fact_line("e" + std::to_string(a) + "-" + std::to_string(i),
                    "archive " + std::to_string(a) + " line " + std::to_string(i) + " " + std::string(MiB, 'x'));
    }
    uploads.push_back(archive_of(memories));
  }
  EngineProcessOptions options;
  options.env["MNERA_MAX_BYTES_IN_FLIGHT"] = std::to_string(BUDGET);
  EngineProcess engine(std::move(options));
  ASSERT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
  const std::size_t peak_before = peak_resident_bytes(engine.pid());
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (const auto& upload : uploads) {
    clients.push_back(std::make_unique<HttpConnection>(engine.port()));
    clients.back()->send_raw(import_request(engine.port(), upload));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    HttpReply reply = clients[i]->read_reply();
    EXPECT_EQ(reply.status, 200) << "import " << i << ": " << reply.body.substr(0, 300);
    if (reply.status == 200) {
      EXPECT_EQ(reply.json()["inserted"]["memories"], LINES) << reply.body.substr(0, 300);
    }
  }
  // What the imports held stayed within the budget: the engine grew by about one import's share.
  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(BUDGET + 64 * MiB))
      << "peak before " << peak_before << ", after " << peak_after;
}

TEST(HostileInputs, AnImportOfLargeTextsPeaksWithinTheBudget) {
  // 324 MiB of texts in lines of 1 to 8 MiB (compressed to well under a MiB), imported by an
  // engine that may hold 128 MiB for requests in flight: the import reads the member a line at a
  // time, holds a few lines at once, and counts what it holds before it holds it. Holding the
  // member whole, a dry run's copies of every text, and the pages the allocator kept for the
  // threads that parsed earlier lines took about 730 MiB with a budget of 512 MiB.
  constexpr std::size_t budget = 128 * MiB;
  constexpr int lines = 72;
  std::string memories;
  std::size_t text_bytes = 0;
  for (int i = 0; i < lines; ++i) {
    const std::string content =
        "large text " + std::to_string(i) + " " + std::string((1 + i % 8) * MiB, static_cast<char>('a' + i % 26));
    text_bytes += content.size();
    memories += fact_line("large-" + std::to_string(i), content);
  }
  EXPECT_GT(text_bytes, 2 * budget);
  const std::string upload = archive_of(memories);
  std::string().swap(memories);
  EXPECT_LT(upload.size(), MiB);

  EngineProcessOptions options;
  options.env["MNERA_MAX_BYTES_IN_FLIGHT"] = std::to_string(budget);
  EngineProcess engine(std::move(options));
  ASSERT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
  const std::size_t peak_before = peak_resident_bytes(engine.pid());
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "apply");
    HttpConnection client(engine.port());
    client.send_raw(import_request(engine.port(), upload, dry_run ? "/api/v1/import?dry_run=true" : "/api/v1/import"));
    HttpReply reply = client.read_reply();
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    ojson result = reply.ordered_json();
    EXPECT_EQ(result["inserted"]["memories"], lines) << reply.body.substr(0, 300);
    EXPECT_EQ(result["skipped"]["memories"], 0);
    EXPECT_TRUE(result["errors"].empty()) << reply.body.substr(0, 300);
  }
  const std::size_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(budget + 64 * MiB))
      << "peak before " << peak_before << ", after " << peak_after;
}

}  // namespace hostile_inputs
}  // namespace mnera::test
