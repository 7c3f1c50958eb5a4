// What the real engine holds for bodies that make more than their own bytes once read: the texts
// of parsed JSON trees and the part lists of forms. Under each, the engine's peak stays within
// its budget of bytes in flight and a fixed allowance, however many such requests come at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

constexpr std::uint64_t HELD_MiB = 1024 * 1024;
// What the engine may hold beyond its budget: one piece of each request being read, the
// allocator's slack, the answers of refusals.
constexpr std::uint64_t ALLOWANCE = 64 * HELD_MiB;

// Runs `count` clients at once, each calling `call(i)`; answers their statuses.
template <class F>
std::vector<int> at_once(int count, F call) {
  std::vector<int> statuses(count);
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      try {
        statuses[i] = call(i);
      } catch (const std::exception&) {
        statuses[i] = 0;  // cut off with its connection
      }
    });
  }
  for (auto& client : clients) client.join();
  return statuses;
}

TEST(HeldBytes, TheTextsOfParsedBodiesAreHeldWithinTheBudget) {
  constexpr std::uint64_t BUDGET = 64 * HELD_MiB;
  ModelStandin standin;
  EngineProcess engine({.tollvex_endpoint_file = standin.endpoint_file(),
                        .env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(BUDGET)}}});
  ASSERT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
  const std::uint64_t peak_before = peak_resident_bytes(engine.pid());
  // Twenty-four remembers of one 2 MiB text each: the body is 2 MiB, its tree another 2, and the
  // route's work on the text several times that.
  auto statuses = at_once(24, [&](int i) {
    std::string content = "memory " + std::to_string(i) + " " + std::string(2 * HELD_MiB, static_cast<char>('a' + i));
    return post_json(engine.port(), "/api/v1/remember", {{"content", content}, {"type", "fact"}}).status;
  });
  for (int status : statuses) EXPECT_TRUE(status == 200 || status == 503 || status == 408 || status == 0) << status;
  EXPECT_GT(std::count(statuses.begin(), statuses.end(), 200), 0);
  const std::uint64_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(BUDGET + ALLOWANCE))
      << "peak before " << peak_before << ", after " << peak_after;
}

TEST(HeldBytes, FormsOfManyPartsAreRefusedBeforeTheirPartListGrows) {
  constexpr std::uint64_t BUDGET = 96 * HELD_MiB;
  EngineProcess engine({.env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(BUDGET)}}});
  const std::string boundary = "b";
  const std::string tiny_part = "--" + boundary + "\r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n";
  std::string form;
  while (form.size() < 20 * HELD_MiB) form += tiny_part;
  form += "--" + boundary + "--\r\n";
  Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=" + boundary);
  const std::uint64_t peak_before = peak_resident_bytes(engine.pid());
  // Three forms of 20 MiB, each of about 440,000 empty parts.
  std::vector<std::string> answers(3);
  auto statuses = at_once(3, [&](int i) {
    HttpReply reply = http_call(engine.port(), "POST", "/api/v1/import", headers, form);
    answers[i] = reply.body;
    return reply.status;
  });
  for (int i = 0; i < 3; ++i) {
    // Refused for its part count, saying the bound; or told to come back when the budget had no
    // room for both bodies at once.
    if (statuses[i] == 503) continue;
    EXPECT_EQ(statuses[i], 413) << answers[i];
    EXPECT_NE(answers[i].find("at most 16 parts"), std::string::npos) << answers[i];
  }
  const std::uint64_t peak_after = peak_resident_bytes(engine.pid());
  EXPECT_LT(peak_after - peak_before, test::peak_growth_bound(BUDGET + ALLOWANCE))
      << "peak before " << peak_before << ", after " << peak_after;
}

}  // namespace
}  // namespace mnera::test
