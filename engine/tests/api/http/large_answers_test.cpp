// Large answers of the real engine over real sockets: a page of large memories is made and
// written in pieces, so what it holds is a piece whatever the page size; an answer whose piece
// could never fit is refused with 413 at once; other clients keep being answered while large
// pages are read; and clients that never read their answers hold no more than the answers' share.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http/http_types.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/raw_socket.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t MiB = 1024 * 1024;

// Remembers `count` memories of `bytes` bytes each (in `project`, when given); the first memory's
// answer as JSON.
void remember_many(std::uint16_t port, int count, std::size_t bytes, const std::string& project = {}) {
  HttpConnection connection(port);
  Headers headers;
  headers.add("Content-Type", "application/json");
  for (int i = 0; i < count; ++i) {
    nlohmann::json body{
        {"content", "memory " + std::to_string(i) + " " + std::string(bytes, static_cast<char>('a' + i % 26))},
        {"type", "fact"}};
    if (!project.empty()) body["project"] = project;
    HttpReply stored = connection.call("POST", "/api/v1/remember", headers, body.dump());
    ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 200);
  }
}

std::string list_request(std::uint16_t port, const std::string& query) {
  return "GET /api/v1/memories?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

TEST(LargeAnswers, APageLargerThanTheAnswersShareIsServedAndOneThatNeverFitsIs413) {
  ModelStandin standin;
  // Answers may hold (64 - 16) / 4 = 12 MiB together.
  EngineProcess engine({.tollvex_endpoint_file = standin.endpoint_file(),
                        .env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(64 * MiB)}}});
  const std::uint16_t port = engine.port();
  // One memory in the default project whose piece alone could never fit, and 16 of 1 MiB in
  // another project: 16 MiB together, more than the share, but a few at a time they fit.
  remember_many(port, 1, 2 * MiB);
  remember_many(port, 16, MiB, "wide");
  HttpReply newest = http_call(port, "GET", "/api/v1/memories?page_size=1");
  ASSERT_EQ(newest.status, 200) << newest.body.substr(0, 300);
  const std::string wide = newest.json()["memories"][0]["project_id"];

  HttpReply page = http_call(port, "GET", "/api/v1/memories?page_size=200&project_id=" + wide);
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
  nlohmann::ordered_json answer = page.ordered_json();
  EXPECT_EQ(answer["total"], 16);
  ASSERT_EQ(answer["memories"].size(), 16u);
  EXPECT_EQ(answer["memories"][15]["content"], "memory 0 " + std::string(MiB, 'a'));
  EXPECT_FALSE(answer["has_more"].get<bool>());
  // The bytes are those of the answer written whole.
  EXPECT_EQ(wire_json(answer), page.body);

  // The page with the large memory: refused at once and every time, never "try again".
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpReply refused = http_call(port, "GET", "/api/v1/memories?global_only=true");
    EXPECT_EQ(refused.status, 413) << refused.body;
    EXPECT_FALSE(refused.header("retry-after")) << refused.body;
    EXPECT_NE(refused.body.find("Answer too large"), std::string::npos) << refused.body;
  }
  // The graph never reads contents: it answers whatever the memories hold.
  HttpReply graph = http_call(port, "GET", "/api/v1/graph");
  ASSERT_EQ(graph.status, 200);
  EXPECT_EQ(graph.json()["nodes"].size(), 17u);
  EXPECT_LT(graph.body.size(), 64 * 1024u);
}

TEST(LargeAnswers, HealthAnswersOnAnOpenConnectionWhileManyClientsReadLargePages) {
  ModelStandin standin;
  EngineProcess engine({.tollvex_endpoint_file = standin.endpoint_file()});
  const std::uint16_t port = engine.port();
  remember_many(port, 17, 512 * 1024);  // a page of about 8.9 MB
  HttpConnection kept(port);
  ASSERT_EQ(kept.call("GET", "/health").status, 200);

  constexpr int READERS = 40;
  std::atomic<int> finished{0};
  std::atomic<int> whole{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < READERS; ++i) {
    readers.emplace_back([&] {
      try {
        HttpReply reply = http_call(port, "GET", "/api/v1/memories?page_size=17");
        if (reply.status == 200 && reply.body.size() > 8 * MiB) ++whole;
      } catch (const std::exception&) {
      }
      ++finished;
    });
  }
  // The slowest /health answer while the pages are being made and read. The bound is far above
  // the figure on an idle machine (a few milliseconds).
  std::chrono::steady_clock::duration slowest{};
  int asked = 0;
  while (finished.load() < READERS) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kept.call("GET", "/health").status, 200);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    ++asked;
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(whole.load(), READERS);
  EXPECT_GT(asked, 0);
  EXPECT_LT(slowest, 2s) << "slowest /health took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
}

TEST(LargeAnswers, AnswersNobodyReadsStayWithinTheirShareHoweverManyAskAtOnce) {
  ModelStandin standin;
  // Answers may hold (256 - 62.5) / 4, about 48 MiB, together.
  EngineProcess engine({.tollvex_endpoint_file = standin.endpoint_file(),
                        .env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(256 * MiB)}}});
  const std::uint16_t port = engine.port();
  remember_many(port, 17, 512 * 1024);
  const std::string request = list_request(port, "page_size=17");
  HttpReply read = http_call(port, "GET", "/api/v1/memories?page_size=17");
  ASSERT_EQ(read.status, 200);
  const std::size_t peak_before = peak_resident_bytes(engine.pid());
  for (int clients : {150, 300}) {
    // All ask at once, then none reads past the head of its answer.
    std::vector<std::unique_ptr<RawSocket>> stalled;
    for (int i = 0; i < clients; ++i) stalled.push_back(std::make_unique<RawSocket>(port, 4096));
    for (auto& client : stalled) client->send_all(request);
    // Each is answered (its head arrives) or cut for room.
    for (auto& client : stalled) client->read_until("\r\n\r\n", 120s);
    const std::size_t peak_after = peak_resident_bytes(engine.pid());
    // The share, beside a fixed allowance for the engine's own working memory.
    EXPECT_LT(peak_after - peak_before, peak_growth_bound(48 * MiB + 96 * MiB))
        << clients << " clients: peak before " << peak_before << ", after " << peak_after;
    EXPECT_EQ(http_call(port, "GET", "/health").status, 200);
  }
  // A client that reads still gets the whole page.
  HttpReply again = http_call(port, "GET", "/api/v1/memories?page_size=17");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, read.body);
}

}  // namespace
}  // namespace mnera::test
