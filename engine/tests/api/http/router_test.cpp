// Route precedence, error answers and request validation, through the application in process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "common/db.h"
#include "common/errors.h"
#include "support/test_support.h"
#include "test_app.h"

namespace mnera::test {
namespace {

using ojson = nlohmann::ordered_json;

Response call(const Application& app, std::string method, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = std::move(method);
  req.set_target(std::move(target));
  req.body = std::move(body);
  for (auto& [name, value] : headers) req.headers.add(name, value);
  return run_sync(app.handle(std::move(req)));
}

ojson body_of(const Response& r) { return ojson::parse(r.body); }

TEST(Router, LiteralSegmentsBeatParametersWhateverTheOrder) {
  auto app = make_test_app(open_policy());
  struct Case {
    std::string target;
    ojson expected;
  } cases[] = {
      {"/api/v1/memories/audit/history", {{"route", "history"}}},
      {"/api/v1/memories/audit/run-7", {{"route", "run"}, {"run_id", "run-7"}}},
      {"/api/v1/artifacts/expansion-stats", {{"route", "expansion-stats"}}},
      {"/api/v1/artifacts/a%20b", {{"route", "artifact"}, {"artifact_id", "a b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = call(*app, "GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), c.expected);
  }
}

TEST(Router, MethodAndPathMatchBeatsPathOnly) {
  auto app = make_test_app(open_policy());
  // POST .../suppress is a route of its own; GET of the same path falls to the run-id route.
  EXPECT_EQ(call(*app, "POST", "/api/v1/memories/audit/suppress", "{}").status, 204);
  EXPECT_EQ(body_of(call(*app, "GET", "/api/v1/memories/audit/suppress"))["run_id"], "suppress");
  Response r = call(*app, "POST", "/api/v1/memories/audit/history");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(r.headers.get("allow"), "GET, HEAD");
}

TEST(Router, ParametersAreSingleNonEmptySegments) {
  auto app = make_test_app(open_policy());
  EXPECT_EQ(call(*app, "GET", "/api/v1/memories/audit/").status, 404);
  EXPECT_EQ(call(*app, "GET", "/api/v1/memories/audit/a/b").status, 404);
  EXPECT_EQ(call(*app, "GET", "/api/v1/memories/audit/a/b").body, R"({"detail":"Not Found"})");
}

TEST(Router, RejectsMalformedAndDuplicateRoutes) {
  Router r;
  auto h = [](Request&) -> Task<Response> { co_return Response::empty(204); };
  EXPECT_THROW(r.get("no-slash", h), std::invalid_argument);
  EXPECT_THROW(r.get("/a/{b", h), std::invalid_argument);
  r.get("/a/{b}", h);
  EXPECT_THROW(r.get("/a/{b}", h), std::invalid_argument);
  r.post("/a/{b}", h);
  EXPECT_EQ(r.body_limit("POST", "/a/x"), DEFAULT_BODY_LIMIT);
}

TEST(Application, RouteErrorsBecomeTheirAnswers) {
  auto probe = std::make_shared<TestAppProbe>();
  auto app = make_test_app(open_policy(), probe);
  Response missing = call(*app, "GET", "/api/v1/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":{"code":"memory_missing","resource":"memory","memory_id":"abc"}})");

  Response bad_ref = call(*app, "GET", "/api/v1/lookup?uri=mnera%3A%2F%2Fmemory%2F%20%20");
  EXPECT_EQ(bad_ref.status, 400);
  EXPECT_EQ(body_of(bad_ref)["detail"]["code"], "memory_uri_invalid");
  EXPECT_EQ(probe->crash_reports, 0);  // answered errors are not reported

  Response boom = call(*app, "GET", "/api/v1/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error");
  EXPECT_EQ(boom.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(probe->crash_reports, 1);
  EXPECT_EQ(probe->last_crash_path, "/api/v1/boom");
}

TEST(Application, ErrorMappersComeFirst) {
  struct ModelMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  Router r;
  r.get("/x", [](Request&) -> Task<Response> {
    throw ModelMismatch("index built with another model");
    co_return Response::empty(200);
  });
  Application app(std::move(r), open_policy());
  app.add_error_mapper([](const std::exception_ptr& e) -> std::optional<Response> {
    try {
      std::rethrow_exception(e);
    } catch (const ModelMismatch& m) {
      return Response::detail(409, m.what());
    } catch (...) {
      return std::nullopt;
    }
  });
  Response res = call(app, "GET", "/x");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"detail":"index built with another model"})");
}

// A store that cannot serve answers 503 with its message (its server unreachable, its disk full),
// never a bare 500; other database errors still go to crash capture.
TEST(Application, StoresThatCannotServeAnswer503) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    int status;
    std::string body;
  };
  const std::string unreachable = "memory store unavailable: cannot reach Postgres at db:5432 (connection refused)";
  const std::vector<Case> cases = {
      {"unreachable", [&] { throw StoreUnavailable(unreachable); }, 503,
       nlohmann::ordered_json({{"detail", unreachable}}).dump()},
      {"disk full", [] { throw DbError(SQLITE_FULL, "database or disk is full"); }, 503,
       nlohmann::ordered_json({{"detail", DISK_FULL_DETAIL}}).dump()},
      {"flush without room",
       [] { throw DbError(SQLITE_IOERR_FSYNC, std::string("cannot flush x: ") + std::strerror(ENOSPC)); }, 503,
       nlohmann::ordered_json({{"detail", DISK_FULL_DETAIL}}).dump()},
      {"other database error", [] { throw DbError(SQLITE_CORRUPT, "database disk image is malformed"); }, 500,
       "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    r.get("/x", [&c](Request&) -> Task<Response> {
      c.fail();
      co_return Response::empty(200);
    });
    Application app(std::move(r), open_policy());
    Response res = call(app, "GET", "/x");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

struct BodyCase {
  const char* name;
  std::string body;
  std::optional<std::string> content_type;
  int status;
  std::string detail;  // expected JSON of "detail" ("" to skip)
};

TEST(Validation, BodyShapesOfJsonRoutes) {
  auto app = make_test_app(open_policy());
  const BodyCase cases[] = {
      {"valid", R"({"content":"hello","extra":1})", "application/json", 200, ""},
      {"json with charset", R"({"content":"hello"})", "application/json; charset=utf-8", 200, ""},
      {"vendor json", R"({"content":"hello"})", "application/vnd.mnera+json", 200, ""},
      {"no content type", R"({"content":"hello"})", std::nullopt, 200, ""},
      {"empty body", "", "application/json", 422,
       R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])"},
      {"not json", "{oops", "application/json", 422, ""},
      {"array", "[1,2]", "application/json", 422,
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1,2]}])"},
      {"form post", "content=hello", "application/x-www-form-urlencoded", 422,
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"content=hello"}])"},
      {"text plain json", R"({"content":"hello"})", "text/plain", 422, ""},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    Response r = call(*app, "POST", "/api/v1/remember", c.body, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(body_of(r)["detail"], ojson::parse(c.detail));
    }
  }
}

TEST(Validation, EveryFailingMemberAtOnce) {
  auto app = make_test_app(open_policy());
  Response r = call(*app, "POST", "/api/v1/remember", R"({"content":"","importance":2})");
  ASSERT_EQ(r.status, 422);
  ojson detail = body_of(r)["detail"];
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0]["type"], "string_too_short");
  EXPECT_EQ(detail[0]["loc"], ojson::parse(R"(["body","content"])"));
  EXPECT_EQ(detail[1]["type"], "less_than_equal");
  EXPECT_EQ(detail[1]["loc"], ojson::parse(R"(["body","importance"])"));
  for (const auto& e : detail) EXPECT_TRUE(e.contains("msg") && e.contains("input"));
}

TEST(Validation, MalformedJsonNamesThePosition) {
  auto app = make_test_app(open_policy());
  Response r = call(*app, "POST", "/api/v1/remember", R"({"content": x})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 422);
  ojson err = body_of(r)["detail"][0];
  EXPECT_EQ(err["type"], "json_invalid");
  EXPECT_EQ(err["loc"], ojson::parse(R"(["body", 12])"));
  EXPECT_EQ(err["msg"], "JSON decode error");
  EXPECT_EQ(err["input"], ojson::object());
  EXPECT_TRUE(err["ctx"]["error"].is_string());
}

TEST(Validation, OptionalBodyAndQueryLocations) {
  auto app = make_test_app(open_policy());
  EXPECT_EQ(call(*app, "POST", "/api/v1/export").body, R"({"had_body":false})");
  EXPECT_EQ(call(*app, "POST", "/api/v1/export", "{}").body, R"({"had_body":true})");
  EXPECT_EQ(call(*app, "POST", "/api/v1/export", "[]").status, 422);

  EXPECT_EQ(call(*app, "GET", "/api/v1/memories?limit=5&tags=a&tags=b+c").body, R"({"limit":5,"tags":["a","b c"]})");
  Response bad = call(*app, "GET", "/api/v1/memories?limit=abc");
  ASSERT_EQ(bad.status, 422);
  ojson err = body_of(bad)["detail"][0];
  EXPECT_EQ(err["type"], "int_parsing");
  EXPECT_EQ(err["loc"], ojson::parse(R"(["query","limit"])"));
  EXPECT_EQ(err["input"], "abc");
}

TEST(Validation, LocatedErrorsKeepNestedPaths) {
  ValidationError error(
      {FieldError{"missing", ojson::array({"date_range", "from"}), "Field required", nullptr, nullptr}});
  auto errors = located("body", error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].loc, ojson::parse(R"(["body","date_range","from"])"));
  RequestErrors all;
  all.add("query", error);
  all.add("path", error);
  try {
    all.throw_if_any();
    FAIL();
  } catch (const RequestValidationError& e) {
    EXPECT_EQ(
        validation_response(e.errors()).body,
        R"({"detail":[{"type":"missing","loc":["query","date_range","from"],"msg":"Field required","input":null},)"
        R"({"type":"missing","loc":["path","date_range","from"],"msg":"Field required","input":null}]})");
  }
}

TEST(HttpTypes, TargetDecodingAndHeaders) {
  Request req;
  req.set_target("/api/v1/a%2Fb%zz?x=1&&y&z=a+b%2B&x=2&%C3%A9=%FF");
  EXPECT_EQ(req.path, "/api/v1/a/b%zz");
  EXPECT_EQ(req.query_param("x"), "2");
  EXPECT_EQ(req.query_params("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req.query_param("y"), "");
  EXPECT_EQ(req.query_param("z"), "a b+");
  EXPECT_EQ(req.query_param("\xC3\xA9"), "\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
  EXPECT_FALSE(req.query_param("missing"));

  req.headers.add("X-Agent-Id", "codex");
  EXPECT_EQ(req.header("x-agent-id"), "codex");
  req.headers.set("x-AGENT-id", "claude");
  EXPECT_EQ(req.headers.all("X-Agent-Id"), std::vector<std::string>{"claude"});

  Response r = Response::json(ojson{{"text", "é ✓"}, {"n", 0.5}, {"whole", 1.0}});
  EXPECT_EQ(r.body, "{\"text\":\"é ✓\",\"n\":0.5,\"whole\":1.0}");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

}  // namespace
}  // namespace mnera::test
