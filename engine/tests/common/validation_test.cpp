// The validation helper: coercions per input mode, error shapes, locations and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/validation.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

// Reads member "v" of {"v": input} with `read` and returns the value read (as JSON) or the
// error type recorded.
struct Outcome {
  ojson value;
  std::string error;
};

Outcome read_one(const ojson& input, InputMode mode, const std::function<ojson(ObjectReader&)>& read) {
  ojson obj = {{"v", input}};
  ObjectReader reader(obj, "M", mode);
  ojson value = read(reader);
  if (!reader.ok()) return {nullptr, reader.errors().front().type};
  return {value, ""};
}

struct ScalarCase {
  const char* name;
  std::function<ojson(ObjectReader&)> read;
  InputMode mode;
  ojson input;
  ojson expected;          // when no error is expected
  const char* error = "";  // expected error type
};

ojson as_int(ObjectReader& r) { return r.required_int("v"); }
ojson as_float(ObjectReader& r) { return r.required_float("v"); }
ojson as_bool(ObjectReader& r) { return r.required_bool("v"); }
ojson as_string(ObjectReader& r) { return r.required_string("v"); }

TEST(Validation, ScalarCoercionsFollowTheInputMode) {
  const InputMode J = InputMode::json;
  const InputMode T = InputMode::text;
  const std::vector<ScalarCase> cases = {
      {"int from int", as_int, J, 5, 5},
      {"int from whole float", as_int, J, 5.0, 5},
      {"int from fractional float", as_int, J, 5.5, nullptr, "int_from_float"},
      {"int from bool", as_int, J, true, 1},
      {"int from text in json mode", as_int, J, "5", nullptr, "int_type"},
      {"int from list", as_int, J, ojson::array(), nullptr, "int_type"},
      {"int from null", as_int, J, nullptr, nullptr, "int_type"},
      {"int from text", as_int, T, "5", 5},
      {"int from padded signed text", as_int, T, " +7 ", 7},
      {"int from negative text", as_int, T, "-12", -12},
      {"int from decimal text", as_int, T, "5.5", nullptr, "int_parsing"},
      {"int from word", as_int, T, "abc", nullptr, "int_parsing"},
      {"int from empty text", as_int, T, "", nullptr, "int_parsing"},
      {"float from int", as_float, J, 3, 3.0},
      {"float from float", as_float, J, 2.5, 2.5},
      {"float from text in json mode", as_float, J, "2.5", nullptr, "float_type"},
      {"float from object", as_float, J, ojson::object(), nullptr, "float_type"},
      {"float from text", as_float, T, "2.5", 2.5},
      {"float from exponent text", as_float, T, "1e3", 1000.0},
      {"float from word", as_float, T, "abc", nullptr, "float_parsing"},
      {"float from two signs", as_float, T, "+-1", nullptr, "float_parsing"},
      {"bool from bool", as_bool, J, false, false},
      {"bool from 1", as_bool, J, 1, true},
      {"bool from 0.0", as_bool, J, 0.0, false},
      {"bool from 2", as_bool, J, 2, nullptr, "bool_parsing"},
      {"bool from yes", as_bool, J, "yes", true},
      {"bool from maybe", as_bool, J, "maybe", nullptr, "bool_parsing"},
      {"bool from list", as_bool, J, ojson::array(), nullptr, "bool_type"},
      {"bool from TRUE", as_bool, T, "TRUE", true},
      {"bool from On", as_bool, T, "On", true},
      {"bool from n", as_bool, T, "n", false},
      {"bool from 0", as_bool, T, "0", false},
      {"string from string", as_string, J, "x", "x"},
      {"string from int", as_string, J, 5, nullptr, "string_type"},
      {"string from bool in text mode", as_string, T, true, nullptr, "string_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = read_one(c.input, c.mode, c.read);
    EXPECT_EQ(got.error, c.error);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(got.value, c.expected);
    }
  }
}

TEST(Validation, EveryFailingMemberIsReportedInPydanticShape) {
  const ojson body = {{"name", 5}, {"kind", "note"}, {"extra", "ignored"}};
  ObjectReader reader(body, "Thing");
  const std::array<std::string_view, 3> kinds{"a", "b", "c"};
  reader.required_string("name");
  reader.required_enum("kind", kinds);
  reader.required_int("count");
  reader.optional_string("absent");
  try {
    reader.finish();
    FAIL() << "expected a ValidationError";
  } catch (const ValidationError& e) {
    const ojson expected = ojson::parse(R"([
      {"type": "string_type", "loc": ["name"], "msg": "Input should be a valid string", "input": 5},
      {"type": "enum", "loc": ["kind"], "msg": "Input should be 'a', 'b' or 'c'", "input": "note",
       "ctx": {"expected": "'a', 'b' or 'c'"}},
      {"type": "missing", "loc": ["count"], "msg": "Field required",
       "input": {"name": 5, "kind": "note", "extra": "ignored"}}
    ])");
    EXPECT_EQ(e.to_json(), expected);
    EXPECT_EQ(e.to_json().dump(), expected.dump());  // member order too
    EXPECT_NE(std::string(e.what()).find("3 validation errors"), std::string::npos);
  }
}

TEST(Validation, ErrorListsAndEchoesStayBoundedWhateverTheInput) {
  // Each case fails far more members than a list holds, or fails one member whose input is huge.
  ojson numbers = ojson::array();
  for (int i = 0; i < 100000; ++i) numbers.push_back(i);
  ojson objects = ojson::array();
  for (int i = 0; i < 100000; ++i) objects.push_back(ojson::object());
  ojson wide = ojson::object();
  for (int i = 0; i < 10000; ++i) wide["k" + std::to_string(i)] = std::string(50, 'x');
  struct Case {
    const char* name;
    ojson body;
    std::function<void(ObjectReader&)> read;
    std::size_t failures;  // listed and counted together
  };
  // Lists this long are refused by their length unless a reader allows them.
  const ListRule long_lists{.max_length = 100000};
  auto item = [](ObjectReader& i) { return i.required_string("a"); };
  const Case cases[] = {
      {"text list of numbers",
       {{"tags", numbers}},
       [&](ObjectReader& r) { r.string_list("tags", long_lists); },
       100000},
      {"object list of non-objects",
       {{"items", numbers}},
       [&](ObjectReader& r) { r.object_list("items", "Item", item, long_lists); },
       100000},
      {"object list of empty objects",
       {{"items", objects}},
       [&](ObjectReader& r) { r.object_list("items", "Item", item, long_lists); },
       100000},
      {"text list beyond the bound of lists", {{"tags", objects}}, [](ObjectReader& r) { r.string_list("tags"); }, 1},
      {"missing member of a wide object", wide, [](ObjectReader& r) { r.required_string("absent"); }, 1},
      {"list where a text belongs", {{"name", numbers}}, [](ObjectReader& r) { r.required_string("name"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectReader reader(c.body, "Body");
    c.read(reader);
    EXPECT_EQ(reader.error_count(), c.failures);
    EXPECT_EQ(reader.errors().size(), std::min(c.failures, MAX_LISTED_FIELD_ERRORS));
    EXPECT_EQ(reader.errors().unlisted(), c.failures - reader.errors().size());
    for (const FieldError& e : reader.errors()) {
      EXPECT_LT(e.input.dump().size(), 4 * FIELD_ERROR_ECHO_BUDGET + 64) << e.loc.dump();
    }
    try {
      reader.finish();
      FAIL() << "expected a ValidationError";
    } catch (const ValidationError& e) {
      ojson list = e.to_json();
      EXPECT_LT(list.dump().size(), 64u * 1024);
      if (c.failures > MAX_LISTED_FIELD_ERRORS) {
        ASSERT_EQ(list.size(), MAX_LISTED_FIELD_ERRORS + 1);
        EXPECT_EQ(list.back()["type"], "too_many_errors");
        EXPECT_EQ(list.back()["msg"], std::to_string(c.failures - MAX_LISTED_FIELD_ERRORS) + " more errors not listed");
        EXPECT_EQ(list.back()["ctx"]["unlisted"], c.failures - MAX_LISTED_FIELD_ERRORS);
      } else {
        EXPECT_EQ(list.size(), c.failures);
      }
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.failures) + " validation error"), std::string::npos);
    }
  }
  // An echo keeps the start of the input: texts cut with a mark, lists and objects their first items.
  EXPECT_EQ(echo_of(ojson(std::string(5000, 'a'))), ojson(std::string(FIELD_ERROR_ECHO_BUDGET, 'a') + "\u2026"));
  EXPECT_EQ(echo_of(numbers).size(), FIELD_ERROR_ECHO_BUDGET - 1);
  EXPECT_EQ(echo_of(ojson{{"a", 1}}), (ojson{{"a", 1}}));
}

TEST(Validation, NullIsAbsentOnlyForMembersThatAdmitIt) {
  // Members typed "... or null" read null as absent; members with a default of another type and
  // required members fail with their type error.
  const ojson body = {{"opt", nullptr}, {"dflt", nullptr}, {"tags", nullptr}, {"req", nullptr}};
  ObjectReader reader(body);
  EXPECT_EQ(reader.optional_string("opt"), std::nullopt);
  EXPECT_EQ(reader.int_or("dflt", 7), 7);
  EXPECT_TRUE(reader.string_list("tags").empty());
  reader.required_string("req");
  ASSERT_EQ(reader.errors().size(), 3u);
  const char* types[] = {"int_type", "list_type", "string_type"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reader.errors()[i].type, types[i]);
    EXPECT_EQ(reader.errors()[i].input, nullptr);
  }
}

TEST(Validation, NestedMembersCarryTheirFullLocation) {
  const ojson body = ojson::parse(R"({
    "range": {"from": 1},
    "other": "text",
    "items": [{"n": "x"}, 3, {"n": 2}],
    "tags": ["a", 1]
  })");
  ObjectReader reader(body);
  auto range = reader.optional_object("range", "Range", [](ObjectReader& r) {
    std::string from = r.required_string("from");
    std::string to = r.required_string("to");
    return std::make_pair(from, to);
  });
  reader.optional_object("other", "Other", [](ObjectReader& r) { return r.required_int("n"); });
  auto items = reader.object_list("items", "Item", [](ObjectReader& r) { return r.required_int("n"); });
  reader.string_list("tags");
  EXPECT_TRUE(range.has_value());
  EXPECT_EQ(items.size(), 2u);  // the non-object item yields nothing

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : reader.errors()) got.emplace_back(e.loc.dump(), e.type);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(["range","from"])", "string_type"}, {R"(["range","to"])", "missing"}, {R"(["other"])", "model_type"},
      {R"(["items",0,"n"])", "int_type"},     {R"(["items",1])", "model_type"}, {R"(["tags",1])", "string_type"},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(reader.errors()[2].msg, "Input should be a valid dictionary or instance of Other");
  EXPECT_EQ(reader.errors()[2].ctx, (ojson{{"class_name", "Other"}}));
  // A missing nested member reports the nested object as its input.
  EXPECT_EQ(reader.errors()[1].input, (ojson{{"from", 1}}));
}

TEST(Validation, RootThatIsNotAnObject) {
  ObjectReader named(ojson::array({1}), "MemoryDraft");
  ASSERT_EQ(named.errors().size(), 1u);
  EXPECT_EQ(named.errors()[0].type, "model_type");
  EXPECT_EQ(named.errors()[0].loc, ojson::array());
  EXPECT_EQ(named.errors()[0].msg, "Input should be a valid dictionary or instance of MemoryDraft");
  // Optional members of a non-object read as absent without further errors.
  named.optional_string("x");
  EXPECT_EQ(named.errors().size(), 1u);

  ObjectReader unnamed(nlohmann::json("text"));
  ASSERT_EQ(unnamed.errors().size(), 1u);
  EXPECT_EQ(unnamed.errors()[0].type, "dict_type");
  EXPECT_EQ(unnamed.errors()[0].msg, "Input should be a valid dictionary");
}

struct RuleCase {
  const char* name;
  std::function<void(ObjectReader&)> read;
  ojson input;
  const char* type;
  const char* msg;
  ojson ctx;
};

TEST(Validation, BoundAndLengthMessages) {
  const std::vector<RuleCase> cases = {
      {"ge int",
       [](ObjectReader& r) { r.required_int("v", {.ge = 1}); },
       0,
       "greater_than_equal",
       "Input should be greater than or equal to 1",
       {{"ge", 1}}},
      {"le int",
       [](ObjectReader& r) { r.int_or("v", 10, {.le = 50}); },
       51,
       "less_than_equal",
       "Input should be less than or equal to 50",
       {{"le", 50}}},
      {"le float",
       [](ObjectReader& r) { r.optional_float("v", {.ge = 0.0, .le = 1.0}); },
       1.5,
       "less_than_equal",
       "Input should be less than or equal to 1.0",
       {{"le", 1.0}}},
      {"ge float",
       [](ObjectReader& r) { r.optional_float("v", {.ge = 0.5}); },
       0.25,
       "greater_than_equal",
       "Input should be greater than or equal to 0.5",
       {{"ge", 0.5}}},
      {"gt",
       [](ObjectReader& r) { r.required_float("v", {.gt = 0}); },
       0,
       "greater_than",
       "Input should be greater than 0",
       {{"gt", 0}}},
      {"lt",
       [](ObjectReader& r) { r.required_int("v", {.lt = 3}); },
       3,
       "less_than",
       "Input should be less than 3",
       {{"lt", 3}}},
      {"min length 1",
       [](ObjectReader& r) { r.required_string("v", {.min_length = 1}); },
       "",
       "string_too_short",
       "String should have at least 1 character",
       {{"min_length", 1}}},
      {"max length in code points",
       [](ObjectReader& r) { r.required_string("v", {.max_length = 3}); },
       "héllo",
       "string_too_long",
       "String should have at most 3 characters",
       {{"max_length", 3}}},
      {"list too short",
       [](ObjectReader& r) { r.required_string_list("v", {.min_length = 1}); },
       ojson::array(),
       "too_short",
       "List should have at least 1 item after validation, not 0",
       {{"field_type", "List"}, {"min_length", 1}, {"actual_length", 0}}},
      {"list too long",
       [](ObjectReader& r) { r.string_list("v", {.max_length = 1}); },
       ojson::array({"a", "b"}),
       "too_long",
       "List should have at most 1 item after validation, not 2",
       {{"field_type", "List"}, {"max_length", 1}, {"actual_length", 2}}},
      {"not a list", [](ObjectReader& r) { r.string_list("v"); }, "a", "list_type", "Input should be a valid list",
       nullptr},
      {"not a dict", [](ObjectReader& r) { r.object_or_empty("v"); }, 3, "dict_type",
       "Input should be a valid dictionary", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ojson obj = {{"v", c.input}};
    ObjectReader reader(obj);
    c.read(reader);
    ASSERT_EQ(reader.errors().size(), 1u);
    const FieldError& e = reader.errors()[0];
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.msg, c.msg);
    EXPECT_EQ(e.ctx.dump(), c.ctx.dump());
    EXPECT_EQ(e.input, c.input);
    EXPECT_EQ(e.loc, ojson::array({"v"}));
  }
}

TEST(Validation, ValuesWithinBoundsPass) {
  const ojson obj = {{"a", 1}, {"b", 50}, {"c", 0.0}, {"d", "x"}};
  ObjectReader reader(obj);
  EXPECT_EQ(reader.required_int("a", {.ge = 1, .le = 50}), 1);
  EXPECT_EQ(reader.required_int("b", {.ge = 1, .le = 50}), 50);
  EXPECT_EQ(reader.required_float("c", {.ge = 0.0}), 0.0);
  EXPECT_EQ(reader.required_string("d", {.min_length = 1, .max_length = 1}), "x");
  EXPECT_NO_THROW(reader.finish());
}

TEST(Validation, TextModeTakesOneTextAsAOneItemList) {
  const ojson obj = {{"tags", "a"}, {"more", ojson::array({"b", "c"})}};
  ObjectReader reader(obj, "Q", InputMode::text);
  EXPECT_EQ(reader.string_list("tags"), std::vector<std::string>{"a"});
  EXPECT_EQ(reader.string_list("more"), (std::vector<std::string>{"b", "c"}));
  ObjectReader json_reader(obj);
  json_reader.string_list("tags");
  EXPECT_EQ(json_reader.errors().at(0).type, "list_type");
}

TEST(Validation, ObjectMembersKeepTheirOrder) {
  const ojson obj = ojson::parse(R"({"meta": {"z": 1, "a": 2, "m": 3}})");
  ObjectReader reader(obj);
  EXPECT_EQ(reader.object_or_empty("meta").dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(Validation, TextParsers) {
  EXPECT_EQ(parse_int_text("0042"), 42);
  EXPECT_EQ(parse_int_text("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_int_text("0x10"), std::nullopt);
  EXPECT_EQ(parse_float_text("-0.5"), -0.5);
  EXPECT_EQ(parse_float_text(".5"), 0.5);
  EXPECT_EQ(parse_float_text("1,5"), std::nullopt);
  EXPECT_EQ(parse_bool_text("Yes"), true);
  EXPECT_EQ(parse_bool_text("OFF"), false);
  EXPECT_EQ(parse_bool_text("2"), std::nullopt);
  const std::array<std::string_view, 1> one{"x"};
  const std::array<std::string_view, 2> two{"x", "y"};
  EXPECT_EQ(expected_values_text(one), "'x'");
  EXPECT_EQ(expected_values_text(two), "'x' or 'y'");
}

}  // namespace
}  // namespace mnera
