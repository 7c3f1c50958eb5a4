#include "common/json_input.h"

#include <gtest/gtest.h>

#include <string>

namespace mnera {
namespace {

using nlohmann::ordered_json;

std::string nested(std::size_t depth, const char* inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// An object of `count` members "k0".."k<count-1>", each holding `value`.
std::string wide_object(std::size_t count, const std::string& value = "0") {
  std::string out = "{";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
  return out + "}";
}

// An array of `count` one-member objects.
std::string many_small_objects(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += i ? ",{\"a\":1}" : "{\"a\":1}";
  return out + "]";
}

// The refusal of the member past the bound in `text`, whose name is "k<JSON_MAX_OBJECT_MEMBERS>".
std::string member_refusal(const std::string& text) {
  const std::string name = "\"k" + std::to_string(JSON_MAX_OBJECT_MEMBERS) + "\":";
  return "an object with more than " + std::to_string(JSON_MAX_OBJECT_MEMBERS) + " members at byte " +
         std::to_string(text.find(name) + name.size() - 1);
}

TEST(JsonInput, OneBoundForEveryOutsideText) {
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;  // what() of the JsonInputError; empty: parsed
  };
  const Case cases[] = {
      {"256 levels", nested(256), ""},
      {"257 levels", nested(257), "nesting deeper than 256 levels at byte 256"},
      {"100,000 levels", nested(100000), "nesting deeper than 256 levels at byte 256"},
      {"objects count too", "{\"a\":" + nested(256) + "}", "nesting deeper than 256 levels at byte 260"},
      {"brackets inside a text do not count", "[\"" + std::string(1000, '[') + "\"]", ""},
      {"a number beyond the double range", "{\"v\":[1e400]}", "number out of range: '1e400' at byte 6"},
      {"a large finite number", "[1e300]", ""},
      {"an object of as many members as allowed", wide_object(JSON_MAX_OBJECT_MEMBERS), ""},
      {"one member more", wide_object(JSON_MAX_OBJECT_MEMBERS + 1),
       member_refusal(wide_object(JSON_MAX_OBJECT_MEMBERS + 1))},
      {"members of nested objects count for their own object", wide_object(JSON_MAX_OBJECT_MEMBERS, wide_object(2)),
       ""},
      {"many small objects in one array", many_small_objects(JSON_MAX_OBJECT_MEMBERS * 2), ""},
      {"colons inside texts do not count", "{\"a\":\"" + std::string(5000, ':') + "\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(parse_json_input(c.text));
      EXPECT_FALSE(parse_json_input_or_discarded<nlohmann::json>(c.text).is_discarded());
      continue;
    }
    try {
      parse_json_input(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const JsonInputError& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
    EXPECT_TRUE(parse_json_input_or_discarded(c.text).is_discarded());
  }
  // Text that is no JSON is the parser's to report.
  EXPECT_THROW(parse_json_input("{not json"), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_json_input_or_discarded("{not json").is_discarded());
  // Member order is kept.
  EXPECT_EQ(parse_json_input("{\"b\":1,\"a\":2}").dump(), "{\"b\":1,\"a\":2}");
}

TEST(JsonInput, ValueCountIsWhatAParseWouldMake) {
  struct Case {
    const char* text;
    std::size_t values;
  };
  const Case cases[] = {
      {"1", 1},
      {"[]", 1},
      {"[{},{},{}]", 4},
      {R"({"a":1,"b":[2,3]})", 7},  // member names count
      {R"(["[,:{", "\",]"])", 3},   // brackets and commas inside texts are not counted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_value_count(c.text), c.values);
    EXPECT_EQ(json_value_count(c.text), json_value_count(parse_json_input(c.text).dump()));
  }
  // Text that is not JSON is refused as the parser refuses it, whatever its length.
  for (std::string text : {std::string("{not json"), std::string(100000, ','), "[" + std::string(1000, '1') + "}"}) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_THROW(json_value_count(text), nlohmann::json::exception);
  }
  EXPECT_THROW(json_value_count("[1,2}"), nlohmann::json::parse_error);
}

TEST(JsonInput, TreeSizeCountsTheTextsAParseHolds) {
  const std::string long_text(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t text_bytes;
  } cases[] = {
      {"short texts live inside their nodes", R"({"content":"short"})", 0},
      {"a long string is held beside its node", R"({"content":")" + long_text + "\"}", long_text.size() + 1},
      {"a long member name as well", "{\"" + long_text + "\":1}", long_text.size() + 1},
      // Escapes are counted as the parse decodes them: six characters make one.
      {"escaped texts count decoded",
       R"(["\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041\u0041"])", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonTreeSize size = json_tree_size(c.text);
    EXPECT_EQ(size.values, json_value_count(c.text));
    EXPECT_EQ(size.text_bytes, c.text_bytes);
    EXPECT_EQ(size.held_bytes(64), 64 * size.values + JSON_TEXT_HELD_COPIES * c.text_bytes);
  }
}

}  // namespace
}  // namespace mnera
