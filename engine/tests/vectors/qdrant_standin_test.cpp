// The Qdrant stand-in's own bookkeeping, through its REST API: the payload keys that filters read
// and the id index stay right across payload changes, replacements and deletes, and requests on
// several connections at once are answered as one at a time would be.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/qdrant_standin.h"

namespace mnera::test {
namespace {

using nlohmann::json;

const std::string POINTS = "/collections/c/points";

json point(int id, json payload) {
  return {{"id", id}, {"vector", {1.0, 0.0, static_cast<double>(id)}}, {"payload", payload}};
}

class QdrantStandinTest : public ::testing::Test {
 protected:
  void SetUp() override { standin_.api("PUT", "/collections/c", {{"vectors", {{"size", 3}, {"distance", "Cosine"}}}}); }

  void upsert(std::vector<json> points) {
    json answer = standin_.api("PUT", POINTS + "?wait=true", {{"points", points}});
    ASSERT_EQ(answer["status"], "ok") << answer.dump();
  }

  // The ids that pass `filter`, in id order.
  std::vector<int> ids_where(const json& filter) {
    json answer = standin_.api("POST", POINTS + "/scroll", {{"filter", filter}, {"limit", 100}});
    std::vector<int> ids;
    for (const auto& p : answer["result"]["points"]) ids.push_back(p["id"].get<int>());
    return ids;
  }

  QdrantStandin standin_;
};

json key_is(const std::string& key, json value) { return {{"must", {{{"key", key}, {"match", {{"value", value}}}}}}}; }

TEST_F(QdrantStandinTest, FiltersSeeEveryPayloadChange) {
  upsert({point(1, {{"kind", "a"}}), point(2, {{"kind", "b"}}), point(3, {{"kind", "a"}})});
  // A key that no point had when it was stored, added by a payload update.
  standin_.api("POST", POINTS + "/payload?wait=true", {{"payload", {{"flag", true}}}, {"points", json::array({2})}});
  EXPECT_EQ(ids_where(key_is("flag", true)), (std::vector<int>{2}));
  // A replaced point answers by its new payload only.
  upsert({point(3, {{"flag", true}})});
  EXPECT_EQ(ids_where(key_is("kind", "a")), (std::vector<int>{1}));
  EXPECT_EQ(ids_where(key_is("flag", true)), (std::vector<int>{2, 3}));
  // A list value matches by any element; a key nobody has matches nothing.
  upsert({point(4, {{"tags", {"x", "y"}}})});
  EXPECT_EQ(ids_where(key_is("tags", "y")), (std::vector<int>{4}));
  EXPECT_TRUE(ids_where(key_is("missing", 1)).empty());
}

TEST_F(QdrantStandinTest, PointsAreFoundByIdAfterDeletes) {
  upsert({point(1, {{"n", 1}}), point(2, {{"n", 2}}), point(3, {{"n", 3}}), point(4, {{"n", 4}})});
  standin_.api("POST", POINTS + "/delete?wait=true", {{"points", json::array({1})}});
  standin_.api("POST", POINTS + "/delete?wait=true", {{"filter", key_is("n", 3)}});
  // The points left moved up; each id still leads to its own point, for reads and replacements.
  json found = standin_.api("POST", POINTS, {{"ids", {4, 2, 1, 3}}});
  ASSERT_EQ(found["result"].size(), 2u);
  EXPECT_EQ(found["result"][0]["payload"]["n"], 4);
  EXPECT_EQ(found["result"][1]["payload"]["n"], 2);
  upsert({point(4, {{"n", 40}})});
  EXPECT_EQ(standin_.api("POST", POINTS + "/count", {{"exact", true}})["result"]["count"], 2);
  EXPECT_EQ(ids_where(key_is("n", 40)), (std::vector<int>{4}));
}

TEST_F(QdrantStandinTest, AFilterItCannotReadIsRefusedEvenWithNoPointToTry) {
  const json bad[] = {
      {{"should", json::array()}},
      {{"must", {{{"key", "k"}}}}},
      {{"must", {{{"key", "k"}, {"range", {{"gt", "not a time"}}}}}}},
  };
  for (const auto& filter : bad) {
    json answer = standin_.api("POST", POINTS + "/count", {{"filter", filter}});
    EXPECT_TRUE(answer["status"].is_object() && answer["status"].contains("error")) << filter.dump();
  }
}

TEST_F(QdrantStandinTest, ConcurrentClientsSeeEveryWrite) {
  constexpr int WRITERS = 4, PER_WRITER = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        const int id = w * PER_WRITER + i + 1;
        json put = standin_.api("PUT", POINTS + "?wait=true", {{"points", json::array({point(id, {{"writer", w}})})}});
        json q = standin_.api("POST", POINTS + "/query",
                              {{"query", {1.0, 0.0, 0.0}}, {"limit", 5}, {"filter", key_is("writer", w)}});
        if (put["status"] != "ok" || q["status"] != "ok") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  for (int w = 0; w < WRITERS; ++w) EXPECT_EQ(ids_where(key_is("writer", w)).size(), 50u) << w;
}

}  // namespace
}  // namespace mnera::test
