// The layers in front of the routes, over real sockets: origin and host guard, key check, CORS.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http_test_client.h"
#include "test_app.h"

namespace mnera::test {
namespace {

constexpr const char* KEY = "s3cret-key";
constexpr const char* UI_ORIGIN = "http://localhost:1420";

struct MiddlewareCase {
  const char* name;
  std::optional<std::string> api_key;     // MNERA_API_KEY
  std::optional<std::string> cors_value;  // MNERA_CORS_ORIGINS
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;                         // exact body, or "" to skip
  std::optional<std::string> allow_origin;  // expected Access-Control-Allow-Origin (nullopt: absent)
};

std::vector<MiddlewareCase> cases() {
  const std::string unauthorized = R"({"error":"Unauthorized"})";
  const std::pair<std::string, std::string> good_key{"X-Mnera-Key", KEY};
  const std::pair<std::string, std::string> ui_origin{"Origin", UI_ORIGIN};
  return {
      {"health exempt", KEY, {}, "GET", "/health", {}, 200, R"({"status":"ok"})", {}},
      {"health query ignored", KEY, {}, "GET", "/health?x=1", {}, 200, "", {}},
      {"health trailing slash not exempt", KEY, {}, "GET", "/health/", {}, 401, unauthorized, {}},
      {"manifest exempt", KEY, {}, "GET", "/connections/manifest", {}, 200, "", {}},
      {"ready needs key", KEY, {}, "GET", "/ready", {}, 401, unauthorized, {}},
      {"ready with key", KEY, {}, "GET", "/ready", {good_key}, 200, R"({"ready":true})", {}},
      {"header name any case", KEY, {}, "GET", "/ready", {{"x-mnera-key", KEY}}, 200, "", {}},
      {"wrong key", KEY, {}, "GET", "/ready", {{"X-Mnera-Key", "S3CRET-KEY"}}, 401, unauthorized, {}},
      {"key prefix is not the key", KEY, {}, "GET", "/ready", {{"X-Mnera-Key", "s3cret"}}, 401, unauthorized, {}},
      {"unknown path with key", KEY, {}, "GET", "/nope", {good_key}, 404, R"({"detail":"Not Found"})", {}},
      {"unknown path without key", KEY, {}, "GET", "/nope", {}, 401, unauthorized, {}},
      {"401 carries no CORS headers", KEY, {}, "GET", "/ready", {ui_origin}, 401, unauthorized, {}},
      {"allowed origin gets CORS headers", KEY, {}, "GET", "/ready", {ui_origin, good_key}, 200, "", UI_ORIGIN},
      {"preflight passes the key check",
       KEY,
       {},
       "OPTIONS",
       "/api/v1/remember",
       {ui_origin, {"Access-Control-Request-Method", "POST"}},
       200,
       "OK",
       UI_ORIGIN},
      {"plain OPTIONS passes the key check",
       KEY,
       {},
       "OPTIONS",
       "/api/v1/remember",
       {},
       405,
       R"({"detail":"Method Not Allowed"})",
       {}},
      {"no key configured", {}, {}, "GET", "/ready", {}, 200, "", {}},
      {"empty key leaves the engine open", "", {}, "GET", "/ready", {}, 200, "", {}},
      {"desktop web view origin",
       {},
       {},
       "GET",
       "/health",
       {{"Origin", "mnera-ui://localhost"}},
       200,
       "",
       "mnera-ui://localhost"},
      {"foreign origin refused",
       {},
       {},
       "GET",
       "/health",
       {{"Origin", "https://evil.example"}},
       403,
       R"({"detail":"Origin not allowed"})",
       {}},
      {"foreign origin refused before the key",
       KEY,
       {},
       "GET",
       "/health",
       {{"Origin", "https://evil.example"}},
       403,
       "",
       {}},
      {"null origin refused", {}, {}, "POST", "/api/v1/remember", {{"Origin", "null"}}, 403, "", {}},
      {"rebound host name refused",
       {},
       {},
       "GET",
       "/health",
       {{"Host", "evil.example:9090"}},
       403,
       R"({"detail":"Host not allowed"})",
       {}},
      {"localhost host name", {}, {}, "GET", "/health", {{"Host", "localhost:9090"}}, 200, "", {}},
      {"ipv6 loopback host name", {}, {}, "GET", "/health", {{"Host", "[::1]:9090"}}, 200, "", {}},
      {"origin list of blanks allows none", {}, " , ,", "GET", "/health", {ui_origin}, 403, "", {}},
      {"origin list of blanks, no origin sent", {}, " , ,", "GET", "/health", {}, 200, "", {}},
      {"custom origin list replaces defaults",
       {},
       " http://a.example ,",
       "GET",
       "/health",
       {{"Origin", "http://a.example"}},
       200,
       "",
       "http://a.example"},
      {"custom origin list drops defaults", {}, "http://a.example", "GET", "/health", {ui_origin}, 403, "", {}},
      {"wildcard origin", {}, "*", "GET", "/health", {{"Origin", "http://any.example"}}, 200, "", "*"},
      {"preflight of an unknown method",
       {},
       {},
       "OPTIONS",
       "/api/v1/remember",
       {ui_origin, {"Access-Control-Request-Method", "PROPFIND"}},
       400,
       "Disallowed CORS method",
       UI_ORIGIN},
      {"405 lists the allowed methods", {}, {}, "DELETE", "/api/v1/diagnostics-preferences", {}, 405, "", {}},
  };
}

TEST(Middleware, TableOfRequestsOverSockets) {
  for (const MiddlewareCase& c : cases()) {
    SCOPED_TRACE(c.name);
    AccessPolicy policy(c.api_key, AccessPolicy::parse_cors_origins(c.cors_value), "127.0.0.1");
    TestServer server(make_test_app(std::move(policy)), std::make_shared<EventBroadcaster>());
    Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    std::string body = c.method == "POST" ? R"({"content":"x"})" : "";
    HttpReply reply = http_call(server.port(), c.method, c.target, headers, body);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.header("access-control-allow-origin"), c.allow_origin);
  }
}

TEST(Middleware, CorsHeadersOfAnswersAndPreflights) {
  TestServer server(make_test_app(open_policy()), std::make_shared<EventBroadcaster>());
  Headers origin;
  origin.add("Origin", UI_ORIGIN);
  HttpReply simple = http_call(server.port(), "GET", "/health", origin);
  EXPECT_EQ(simple.header("vary"), "Origin");
  EXPECT_FALSE(simple.header("access-control-allow-credentials"));

  // Route errors are answered inside the CORS layer and carry its headers.
  HttpReply missing = http_call(server.port(), "GET", "/nope", origin);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("access-control-allow-origin"), UI_ORIGIN);

  Headers preflight = origin;
  preflight.add("Access-Control-Request-Method", "PUT");
  preflight.add("Access-Control-Request-Headers", "content-type, x-agent-id");
  HttpReply pre = http_call(server.port(), "OPTIONS", "/api/v1/diagnostics-preferences", preflight);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "OK");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type, x-agent-id");
  EXPECT_EQ(pre.header("access-control-max-age"), "600");
  EXPECT_EQ(pre.header("vary"), "Origin");

  HttpReply not_allowed = http_call(server.port(), "DELETE", "/api/v1/diagnostics-preferences");
  EXPECT_EQ(not_allowed.header("allow"), "PUT, GET, HEAD");
}

TEST(Middleware, PolicyReadsTheProcessEnvironmentOnce) {
  ::setenv("MNERA_API_KEY", "from-env", 1);
  ::setenv("MNERA_CORS_ORIGINS", "http://x.example, http://y.example", 1);
  AccessPolicy policy = AccessPolicy::from_environment("127.0.0.1");
  ::setenv("MNERA_API_KEY", "changed-later", 1);
  ::unsetenv("MNERA_CORS_ORIGINS");
  EXPECT_TRUE(policy.key_required());
  EXPECT_TRUE(policy.key_matches("from-env"));
  EXPECT_FALSE(policy.key_matches("changed-later"));
  EXPECT_EQ(policy.cors_origins(), (std::vector<std::string>{"http://x.example", "http://y.example"}));
  ::unsetenv("MNERA_API_KEY");

  AccessPolicy defaults = AccessPolicy::from_environment("127.0.0.1");
  EXPECT_FALSE(defaults.key_required());
  EXPECT_EQ(defaults.cors_origins(),
            std::vector<std::string>(DEFAULT_CORS_ORIGINS.begin(), DEFAULT_CORS_ORIGINS.end()));
}

TEST(Middleware, DefaultOriginListInItsOrder) {
  const std::vector<std::string> defaults{"http://localhost:1420",      "http://127.0.0.1:1420",
                                          "mnera-ui://localhost",       "http://mnera-ui.localhost",
                                          "https://mnera-ui.localhost", "http://localhost:4489"};
  EXPECT_EQ(AccessPolicy::parse_cors_origins(std::nullopt), defaults);
  EXPECT_EQ(AccessPolicy::parse_cors_origins(std::string()), defaults);
  EXPECT_TRUE(AccessPolicy::parse_cors_origins(std::string(",")).empty());
}

TEST(Middleware, HostCheckFollowsTheBoundAddress) {
  AccessPolicy lan(std::nullopt, {}, "192.168.1.20");
  EXPECT_TRUE(lan.host_allowed("192.168.1.20:9090"));
  EXPECT_TRUE(lan.host_allowed("LOCALHOST"));
  EXPECT_FALSE(lan.host_allowed("mnera.attacker.example"));
  EXPECT_TRUE(lan.host_allowed(std::nullopt));
  AccessPolicy v6(std::nullopt, {}, "::1");
  EXPECT_TRUE(v6.host_allowed("[::1]:9090"));
  // Bound to every address the engine is meant to be reached under other names.
  AccessPolicy any(std::nullopt, {}, "0.0.0.0");
  EXPECT_TRUE(any.host_allowed("myhost.lan:9090"));
}

}  // namespace
}  // namespace mnera::test
