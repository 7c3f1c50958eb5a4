// Request bodies a hostile or careless client sends, against the real engine: deep nesting,
// numbers beyond the double range, large bodies and null for members that do not admit it. None
// may end the process or answer 5xx, and no error answer echoes more than a small slice.
#include <gtest/gtest.h>

#include <future>

#include "api/routes/routes_fixture.h"

namespace mnera::test {
namespace {

class HostileBodies : public EngineRoutesTest {
 protected:
  HttpReply post_raw(const std::string& target, std::string body, const std::string& type = "application/json") {
    Headers headers;
    headers.set("Content-Type", type);
    return http_call(port(), "POST", target, std::move(headers), std::move(body));
  }
  void expect_alive() { ASSERT_EQ(get("/health").status, 200) << "the engine is gone"; }
};

json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST_F(HostileBodies, MalformedNumbersAndNestingAreInvalidJson) {
  struct Case {
    std::string target;
    std::string body;
    json loc;  // where the parser stops
  };
  const std::string remember = R"({"content":"x","type":"fact",)";
  const Case cases[] = {
      // 60,000 levels used to end the process while the answer echoed the parsed input.
      {"/api/v1/remember", nested(60000), {"body", 256}},
      // The enclosing object is the first level.
      {"/api/v1/remember", R"({"content":)" + nested(300, "1") + "}", {"body", 11 + 255}},
      {"/api/v1/remember", remember + R"("importance":1e400})", {"body", 42}},
      {"/api/v1/remember", remember + R"("importance":-1e400})", {"body", 42}},
      {"/api/v1/recall", R"({"query":"q","limit":1e400})", {"body", 21}},
      {"/api/v1/recall", R"({"query":"q","limit":)" + std::string(400, '9') + "}", {"body", 21}},
      {"/api/v1/session/lease", R"({"project":"p","session_id":"s","ttl_seconds":2e308})", {"body", 46}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 60));
    HttpReply reply = post_raw(c.target, c.body);
    ASSERT_EQ(reply.status, 422) << reply.body.substr(0, 300);
    json error = reply.json()["detail"][0];
    EXPECT_EQ(error["type"], "json_invalid");
    EXPECT_EQ(error["loc"], c.loc);
    EXPECT_LT(reply.body.size(), 2000u);
  }
  expect_alive();

  // Within the bounds the values are read as usual: 256 levels reach the member's type check,
  // and a number too small for a double is zero.
  HttpReply deep_ok = post_raw("/api/v1/remember", R"({"content":)" + nested(255, "1") + R"(,"type":"fact"})");
  ASSERT_EQ(deep_ok.status, 422) << deep_ok.body.substr(0, 300);
  EXPECT_EQ(deep_ok.json()["detail"][0]["type"], "string_type");
  HttpReply tiny = post_raw("/api/v1/remember", remember + R"("importance":1e-400})");
  EXPECT_EQ(tiny.status, 200) << tiny.body;
}

TEST_F(HostileBodies, LargeBodiesAreReadAndEchoedOnlyInPart) {
  // Over the parser's default of 1 MiB but within the route's own limit: read, then judged.
  std::string text(2 * 1024 * 1024, 'e');
  HttpReply too_long = post_raw("/api/v1/embed", json{{"text", text}}.dump());
  ASSERT_EQ(too_long.status, 422) << too_long.body.substr(0, 300);
  EXPECT_EQ(too_long.json()["detail"][0]["type"], "string_too_long");
  EXPECT_LT(too_long.body.size(), 4000u);

  HttpReply not_json = post_raw("/api/v1/remember", text, "text/plain");
  ASSERT_EQ(not_json.status, 422);
  EXPECT_EQ(not_json.json()["detail"][0]["type"], "model_attributes_type");
  EXPECT_LT(not_json.body.size(), 4000u);

  json many = json::array();
  for (int i = 0; i < 200000; ++i) many.push_back(i);
  HttpReply not_object = post_raw("/api/v1/remember", many.dump());
  ASSERT_EQ(not_object.status, 422);
  EXPECT_LT(not_object.body.size(), 8000u);

  // Over the route's limit: 413 as soon as the head declares it.
  HttpConnection huge(port());
  huge.send_raw(
      "POST /api/v1/remember HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(33 * 1024 * 1024) + "\r\n\r\n");
  EXPECT_EQ(huge.read_reply().status, 413);
  expect_alive();
}

TEST_F(HostileBodies, NullIsATypeErrorUnlessTheMemberAdmitsIt) {
  struct Case {
    std::string target;
    json body;
    json loc;
    std::string type;  // empty: accepted
  };
  const json memory = {{"content", "null checks"}, {"type", "fact"}};
  const Case cases[] = {
      {"/api/v1/remember", with(memory, {{"tags", nullptr}}), {"body", "tags"}, "list_type"},
      {"/api/v1/remember", with(memory, {{"importance", nullptr}}), {"body", "importance"}, "float_type"},
      {"/api/v1/session/lease",
       {{"project", "p"}, {"session_id", "s"}, {"agent_type", nullptr}},
       {"body", "agent_type"},
       "string_type"},
      {"/api/v1/recall", {{"query", "q"}, {"limit", nullptr}}, {"body", "limit"}, "int_type"},
      {"/api/v1/recall", {{"query", "q"}, {"filter", {{"tags", nullptr}}}}, {"body", "filter", "tags"}, "list_type"},
      // Members typed "... or null" stay valid with null.
      {"/api/v1/remember", with(memory, {{"project", nullptr}}), nullptr, ""},
      {"/api/v1/recall",
       {{"query", "q"},
        {"filter",
         {{"memory_type", nullptr}, {"project_id", nullptr}, {"date_range", nullptr}, {"min_importance", nullptr}}}},
       nullptr,
       ""},
      {"/api/v1/recall", {{"query", "q"}, {"filter", nullptr}}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.dump());
    HttpReply reply = post(c.target, c.body);
    if (c.type.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      continue;
    }
    ASSERT_EQ(reply.status, 422) << reply.body;
    json error = reply.json()["detail"][0];
    EXPECT_EQ(error["loc"], c.loc);
    EXPECT_EQ(error["type"], c.type);
  }
}

TEST_F(HostileBodies, DateRangesTakeIsoFormsAndRefuseTheRest) {
  remember("a memory inside every range");
  struct Case {
    std::string from;
    bool valid;
  };
  const Case cases[] = {
      {"20000101", true},           {"2000-01-01T10", true},
      {"2000-01-01T1030+01", true}, {"2000-W01-1", true},
      {"garbage", false},           {"2000-13-01", false},
      {"2000-01-01T25", false},     {"0001-01-01T00:30:00+01:00", false},  // year 0 once in UTC
  };
  for (const std::string target : {"/api/v1/recall", "/api/v1/search"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(target + " " + c.from);
      json filter = {{"date_range", {{"from", c.from}, {"to", "9999-12-31T23:59:59"}}}};
      HttpReply reply = post(target, {{"query", "memory"}, {"filter", filter}});
      if (c.valid) {
        ASSERT_EQ(reply.status, 200) << reply.body;
        continue;
      }
      ASSERT_EQ(reply.status, 422) << reply.body;
      EXPECT_EQ(reply.json()["detail"][0]["loc"], json({"body", "filter", "date_range", "from"}));
    }
  }
}

// `count` copies of `item` joined by commas.
std::string repeated(const std::string& item, std::size_t count) {
  std::string out;
  out.reserve((item.size() + 1) * count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

TEST_F(HostileBodies, BodiesThatCanNeverSucceedAreRefusedForGood) {
  const std::string memory = R"({"content":"x","type":"fact",)";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string says;  // in the answer
  } cases[] = {
      // Not JSON: no room the engine could make would change the answer.
      {"megabytes of commas", std::string(30 * 1024 * 1024, ','), 422, "json_invalid"},
      {"a valid start cut short", memory + R"("tags":[)" + repeated("{}", 100000), 422, "json_invalid"},
      {"more values than any request holds", memory + R"("pad":[)" + repeated("0", 1000000) + "]}", 413, "values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = post_raw("/api/v1/remember", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
    EXPECT_FALSE(reply.header("retry-after")) << "a client would try again for ever";
    EXPECT_NE(reply.body.find(c.says), std::string::npos) << reply.body.substr(0, 300);
    EXPECT_LT(reply.body.size(), 2000u);
  }
  expect_alive();
}

TEST_F(HostileBodies, LargeBodiesNeverHoldUpTheLoop) {
  const std::string memory = R"({"content":"a memory among large bodies","type":"fact",)";
  struct Case {
    std::string name;
    std::string body;
    int status;
  } cases[] = {
      {"ten million empty objects", memory + R"("tags":[)" + repeated("{}", 10000000) + "]}", 413},
      {"a million tags", memory + R"("tags":[)" + repeated(R"("a")", 1000000) + "]}", 413},
      {"more tags than a list holds", memory + R"("tags":[)" + repeated(R"("a")", 400000) + "]}", 422},
      {"a member no route reads", memory + R"("pad":[)" + repeated("{}", 400000) + "]}", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // /health is asked again and again while the body is read, parsed, handled and let go.
    auto answer = std::async(std::launch::async, [&] { return post_raw("/api/v1/remember", c.body); });
    std::chrono::steady_clock::duration slowest{};
    int asked = 0;
    do {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(get("/health").status, 200);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      ++asked;
    } while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
    HttpReply reply = answer.get();
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
    // A loop kept busy by the body takes seconds; a free one answers in milliseconds.
    EXPECT_LT(slowest, std::chrono::seconds(2)) << asked << " health checks";
  }
}

}  // namespace
}  // namespace mnera::test
