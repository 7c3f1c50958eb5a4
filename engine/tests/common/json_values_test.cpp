#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_values.h"

namespace mnera {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonValues, TruthinessIsPythons) {
  struct Case {
    json value;
    bool truthy;
  };
  const Case cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {0.0, false},
      {-1, true},
      {0.5, true},
      {"", false},
      {"0", true},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), false},
      {json::object({{"a", nullptr}}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truthy(c.value), c.truthy) << c.value.dump();
    EXPECT_EQ(truthy(ordered_json(c.value)), c.truthy) << c.value.dump();
  }
}

TEST(JsonValues, TextOfWritesTextAsItIsAndOtherValuesAsJsonText) {
  struct Case {
    ordered_json value;
    std::string text;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {nullptr, ""},
      {1.0, "1.0"},
      {1e-5, "1e-05"},
      {42, "42"},
      {true, "true"},
      {ordered_json::array({1, "a"}), "[1, \"a\"]"},
      {ordered_json::object({{"k", 0.5}}), "{\"k\": 0.5}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.value), c.text) << c.value.dump();
    EXPECT_EQ(text_of(json(c.value)), c.text) << c.value.dump();
  }
}

TEST(JsonValues, JsonOrNull) {
  EXPECT_EQ(json_or_null(std::optional<std::string>()), ordered_json(nullptr));
  EXPECT_EQ(json_or_null(std::optional<std::string>("x")), ordered_json("x"));
  EXPECT_EQ(json_or_null(std::optional<std::int64_t>(7)), ordered_json(7));
  EXPECT_EQ(json_or_null(std::optional<std::vector<std::string>>({"a", "b"})), ordered_json({"a", "b"}));
}

}  // namespace
}  // namespace mnera
