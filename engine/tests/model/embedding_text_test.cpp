#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "model/embedding_text.h"

namespace mnera {
namespace {

// What a full JSON reading gives: the first list under "embeddings", each number as a float.
std::optional<std::vector<float>> read_as_json(const std::string& body) {
  auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object() || !answer.contains("embeddings")) return std::nullopt;
  const auto& lists = answer["embeddings"];
  if (!lists.is_array() || lists.empty() || !lists[0].is_array()) return std::nullopt;
  std::vector<float> out;
  for (const auto& x : lists[0]) {
    if (!x.is_number()) return std::nullopt;
    out.push_back(x.get<float>());
  }
  return out;
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

TEST(QuickEmbedding, ReadsWhatAFullJsonReadingReadsOrLeavesItToOne) {
  struct Case {
    std::string body;
    bool quick;  // read without the JSON tree
  };
  const Case cases[] = {
      {R"({"modelId":"m","embeddings":[[0.1,-0.25,1e-3,3,-0,0.0,-0.0,1E+2,123456789012345]]})", true},
      {" {\n \"embeddings\" : [ [ 1.5 , 2 ] , [ 3 ] ] ,\t\"modelId\" : \"m\" }\r\n", true},
      {R"({"embeddings":[[1]],"embeddings":[[2,3]]})", true},
      {R"({"meta":{"a":[1,{"b":null}],"t":true,"f":false,"s":"x y"},"embeddings":[[1.5e-45,3.4028235e38]]})", true},
      {R"({"embeddings":[[1e39]]})", true},
      {R"({"modelId":"a\"b","embeddings":[[1]]})", false},
      {"{\"modelId\":\"caf\xC3\xA9\",\"embeddings\":[[1]]}", false},
      {R"({"embeddings":[[1234567890123456]]})", false},
      {R"({"embeddings":[[1e400]]})", false},
      {R"({"embeddings":[[1,]]})", false},
      {R"({"embeddings":[[01]]})", false},
      {R"({"embeddings":[[1]]} x)", false},
      {R"([[1]])", false},
      {R"({"embeddings":[]})", false},
      {R"({"embeddings":[[1,"2"]]})", false},
      {R"({"embeddings":[[1],{"a":}]})", false},
      {R"({"other":{"embeddings":[[1]]}})", false},
      {R"({"embeddings":[[]]})", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto quick = quick_first_embedding(c.body);
    EXPECT_EQ(quick.has_value(), c.quick);
    if (quick) {
      auto full = read_as_json(c.body);
      ASSERT_TRUE(full);
      EXPECT_EQ(bits(*quick), bits(*full));
    }
  }
}

TEST(QuickEmbedding, SameFloatsAsAFullReadingForRandomVectors) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  for (const char* format : {"%.17g", "%.9g", "%.6f", "%g"}) {
    std::string body = R"({"modelId":"nomic","embeddings":[[)";
    for (int i = 0; i < 768; ++i) {
      char text[64];
      std::snprintf(text, sizeof text, format, normal(rng) * std::pow(10.0, static_cast<int>(rng() % 9) - 6));
      body += (i ? "," : "") + std::string(text);
    }
    body += "]]}";
    auto quick = quick_first_embedding(body);
    ASSERT_TRUE(quick) << format;
    EXPECT_EQ(bits(*quick), bits(*read_as_json(body))) << format;
  }
}

}  // namespace
}  // namespace mnera
