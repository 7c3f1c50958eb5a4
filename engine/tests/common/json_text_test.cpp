#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_text.h"

namespace mnera {
namespace {

using nlohmann::ordered_json;

TEST(JsonText, FloatTextIsPythonRepr) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.1, "0.1"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0.001, "0.001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1.5e16, "1.5e+16"},
      {9007199254740992.0, "9007199254740992.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(JsonText, NumbersInDocuments) {
  ordered_json v = ordered_json::array({1, -7, 18446744073709551615ull, 2.0, 0.5, 1e-5, -0.0});
  EXPECT_EQ(json_text(v), "[1, -7, 18446744073709551615, 2.0, 0.5, 1e-05, -0.0]");
  ordered_json special =
      ordered_json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(json_text(special), "[NaN, Infinity, -Infinity]");
  // A parsed "1.0" stays a float, a parsed "1" an integer.
  EXPECT_EQ(json_text(ordered_json::parse("[1.0, 1, 1e2]")), "[1.0, 1, 100.0]");
}

TEST(JsonText, StringEscaping) {
  struct Case {
    std::string in;
    const char* ascii;
    const char* raw;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"\xC3\xA9", "\"\\u00e9\"", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\\u2028\"", "\"\xE2\x80\xA8\""},
      {"\"\\/", "\"\\\"\\\\/\"", "\"\\\"\\\\/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\"", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\"", "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\\u007f\"", "\"\x7f\""},
      {"\xEF\xBF\xBF", "\"\\uffff\"", "\"\xEF\xBF\xBF\""},
      // Invalid UTF-8 is written as U+FFFD, one per maximal invalid part.
      {"a\xFF"
       "b",
       "\"a\\ufffdb\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"a\xE2\x82", "\"a\\ufffd\"", "\"a\xEF\xBF\xBD\""},
  };
  JsonTextOptions raw;
  raw.ensure_ascii = false;
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(ordered_json(c.in)), c.ascii) << c.in;
    EXPECT_EQ(json_text(ordered_json(c.in), raw), c.raw) << c.in;
  }
}

TEST(JsonText, SeparatorsOrderAndSorting) {
  ordered_json v = ordered_json::object();
  v["b"] = 1;
  v["a"] = {{"d", ordered_json::array()}, {"c", ordered_json::object()}};
  v["\xC3\xA9"] = nullptr;
  v["Z"] = ordered_json::array({true, false, "x"});

  EXPECT_EQ(json_text(v), "{\"b\": 1, \"a\": {\"d\": [], \"c\": {}}, \"\\u00e9\": null, \"Z\": [true, false, \"x\"]}");
  JsonTextOptions compact;
  compact.compact = true;
  EXPECT_EQ(json_text(v, compact), "{\"b\":1,\"a\":{\"d\":[],\"c\":{}},\"\\u00e9\":null,\"Z\":[true,false,\"x\"]}");
  JsonTextOptions sorted;
  sorted.sort_keys = true;
  sorted.compact = true;
  // Code point order: "Z" < "a" < "b" < "é"; nested objects are sorted too.
  EXPECT_EQ(json_text(v, sorted), "{\"Z\":[true,false,\"x\"],\"a\":{\"c\":{},\"d\":[]},\"b\":1,\"\\u00e9\":null}");

  // Python's json.dumps(v, indent=2, sort_keys=True): "," ends lines, empty containers stay "[]".
  JsonTextOptions indented;
  indented.sort_keys = true;
  indented.indent = 2;
  EXPECT_EQ(json_text(v, indented),
            "{\n  \"Z\": [\n    true,\n    false,\n    \"x\"\n  ],\n  \"a\": {\n    \"c\": {},\n"
            "    \"d\": []\n  },\n  \"b\": 1,\n  \"\\u00e9\": null\n}");

  // The unordered variant writes its (already sorted) members the same way.
  nlohmann::json plain = nlohmann::json::parse(R"({"b": 1, "a": [0.1, "\u2028"]})");
  EXPECT_EQ(json_text(plain), "{\"a\": [0.1, \"\\u2028\"], \"b\": 1}");
}

TEST(JsonText, InvalidUtf8KeysAreRepaired) {
  ordered_json v = ordered_json::object();
  v["k\xFF"] = "v\xC3";
  JsonTextOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(json_text(v), "{\"k\\ufffd\": \"v\\ufffd\"}");
  EXPECT_EQ(json_text(v, raw), "{\"k\xEF\xBF\xBD\": \"v\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace mnera
