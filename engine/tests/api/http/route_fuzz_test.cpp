// A bounded, seeded fuzz of every route of the engine over real HTTP: bodies nested deep, huge,
// with bytes that are not UTF-8 and numbers out of every range, and the same in queries and path
// segments. No answer may be a server error and the engine must outlive it all.
#include <gtest/gtest.h>

#include <random>

#include "api/routes/routes_fixture.h"

namespace mnera::test {
namespace {

struct Route {
  const char* method;
  const char* path;  // "{}" stands for a path parameter
};

// Every route of the engine (routes not built yet answer 404, which is no failure).
const Route ROUTES[] = {
    {"GET", "/health"},
    {"GET", "/ready"},
    {"GET", "/connections/manifest"},
    {"GET", "/api/v1/diagnostics-preferences"},
    {"PUT", "/api/v1/diagnostics-preferences"},
    {"POST", "/api/v1/remember"},
    {"POST", "/api/v1/recall"},
    {"POST", "/api/v1/search"},
    {"POST", "/api/v1/forget"},
    {"POST", "/api/v1/get"},
    {"POST", "/api/v1/agents/heartbeat"},
    {"GET", "/api/v1/status"},
    {"GET", "/api/v1/embeddings/check"},
    {"GET", "/api/v1/graph"},
    {"GET", "/api/v1/memories/timeline"},
    {"POST", "/api/v1/share"},
    {"POST", "/api/v1/cache/check"},
    {"GET", "/api/v1/cache/stats"},
    {"GET", "/api/v1/memories"},
    {"POST", "/api/v1/memories/resolve"},
    {"POST", "/api/v1/embed"},
    {"POST", "/api/v1/observe"},
    {"POST", "/api/v1/context"},
    {"POST", "/api/v1/context-pack"},
    {"GET", "/api/v1/project/{}/context"},
    {"POST", "/api/v1/quarnel/answer-candidates"},
    {"POST", "/api/v1/quarnel/prompt-rewrite"},
    {"POST", "/api/v1/artifacts"},
    {"GET", "/api/v1/artifacts/expansion-stats"},
    {"GET", "/api/v1/artifacts/{}"},
    {"POST", "/api/v1/artifacts/expand"},
    {"POST", "/api/v1/artifacts/cleanup"},
    {"POST", "/api/v1/memories/audit"},
    {"GET", "/api/v1/memories/audit/history"},
    {"GET", "/api/v1/memories/audit/{}"},
    {"POST", "/api/v1/memories/audit/suppress"},
    {"POST", "/api/v1/memories/audit/merge"},
    {"POST", "/api/v1/memories/audit/apply"},
    {"POST", "/api/v1/consolidate"},
    {"POST", "/api/v1/memories/prune"},
    {"POST", "/api/v1/memories/prune/auto"},
    {"POST", "/api/v1/memories/archive-batch"},
    {"POST", "/api/v1/memories/delete-batch"},
    {"POST", "/api/v1/reasoning/synthesize"},
    {"POST", "/api/v1/reasoning/patterns"},
    {"POST", "/api/v1/reasoning/contradictions"},
    {"POST", "/api/v1/export"},
    {"POST", "/api/v1/import"},
    {"POST", "/api/v1/import/foreign"},
    {"GET", "/api/v1/onboarding/scan"},
    {"POST", "/api/v1/onboarding/import"},
    {"POST", "/api/v1/remember-execution"},
    {"GET", "/api/v1/execution-insights"},
    {"POST", "/api/v1/maintenance/checkpoint"},
    {"GET", "/api/v1/watcher/status"},
    {"POST", "/api/v1/watcher/enable"},
    {"POST", "/api/v1/watcher/disable"},
    {"POST", "/api/v1/watcher/paths"},
    {"GET", "/api/v1/settings/llm-provider"},
    {"GET", "/api/v1/session/active"},
    {"POST", "/api/v1/session/lease"},
    {"POST", "/api/v1/session/heartbeat"},
    {"POST", "/api/v1/session/end"},
    {"GET", "/api/v1/stack/status"},
    {"GET", "/api/v1/stack/logs/{}"},
    {"GET", "/api/v1/stack/resources"},
};

// Member names the routes read, so that hostile values reach the readers instead of being ignored.
const char* const MEMBERS[] = {
    "content",
    "type",
    "memory_type",
    "importance",
    "project",
    "project_id",
    "tags",
    "query",
    "limit",
    "filter",
    "page",
    "page_size",
    "memory_id",
    "memory_uri",
    "include_archived",
    "max_bytes",
    "max_tokens",
    "text",
    "id",
    "agent_type",
    "display_name",
    "target_agents",
    "model",
    "context_depth",
    "session_id",
    "ttl_seconds",
    "budget",
    "task_id",
    "task_type",
    "token_budget",
    "projectId",
    "hostKind",
    "maxCandidates",
    "includeGlobal",
    "draft",
    "selector",
    "artifact_uri",
    "start_line",
    "end_line",
    "days",
    "date_range",
    "from",
    "to",
    "source_agent",
    "min_importance",
    "quiet_seconds",
    "media_type",
    "enabled",
    "memory_ids",
    "scope",
    "dry_run",
    "paths",
};

// JSON texts of hostile values (written by hand: some are not valid UTF-8 or exceed every range).
const std::vector<std::string>& hostile_values() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> v = {
        "null",
        "true",
        "false",
        "0",
        "-1",
        "-0",
        "0.5",
        "1e400",
        "-1e400",
        "1e308",
        "-1e308",
        "1e-400",
        "2147483648",
        "9223372036854775808",
        "-9223372036854775809",
        std::string(400, '9'),
        "\"\"",
        "\" \"",
        "\"x\"",
        "\"\xff\xfe\"",
        "\"\xc3\x28 broken\"",
        "\"\\ud800\"",
        "\"\\u0000\"",
        "[]",
        "{}",
        "[null]",
        "[1e400]",
        "[\"\xff\"]",
        "{\"\xff\":1}",
        "\"2026-13-45\"",
        "\"garbage\"",
        "\"mnera://memory/\"",
        "\"mnera://memory/../../etc\"",
        "\"fact\"",
        "\"decision\"",
        R"({"from":"garbage","to":"20261201"})",
        R"({"memory_type":null,"tags":null})",
        R"({"date_range":{"from":"0001-01-01T00:30:00+01:00","to":"9999-12-31T23:59:59-01:00"}})",
    };
    v.push_back("\"" + std::string(20000, 'a') + "\"");
    v.push_back(std::string(300, '[') + std::string(300, ']'));
    return v;
  }();
  return values;
}

// Hostile texts for query values and path segments (percent-encoded where needed).
const char* const HOSTILE_TEXTS[] = {
    "",        "0",          "-1",   "1e400", "99999999999999999999999",
    "%FF%FE",  "%C3%28",     "%00",  "..",    "%2E%2E%2F",
    "garbage", "2026-13-45", "true", "maybe", "null",
    "%5B%5D",
};

std::string random_object(std::mt19937& rng, int depth = 0) {
  const auto& values = hostile_values();
  std::uniform_int_distribution<int> members(0, 6);
  std::uniform_int_distribution<std::size_t> pick_member(0, std::size(MEMBERS) - 1);
  std::uniform_int_distribution<std::size_t> pick_value(0, values.size() - 1);
  std::uniform_int_distribution<int> nested(0, 5);
  std::string out = "{";
  int n = members(rng);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "\"" + std::string(MEMBERS[pick_member(rng)]) + "\":";
    out += depth < 2 && nested(rng) == 0 ? random_object(rng, depth + 1) : values[pick_value(rng)];
  }
  return out + "}";
}

// Bodies that are hostile as a whole.
std::vector<std::string> whole_bodies() {
  return {
      std::string(60000, '[') + std::string(60000, ']'),
      std::string(60000, '{'),
      "{\"content\":" + std::string(5000, '[') + "1" + std::string(5000, ']') + ",\"type\":\"fact\"}",
      // Huge, and refused after parsing (a valid 2 MiB memory is a slow write, not a hostile one).
      "{\"content\":\"" + std::string(2 * 1024 * 1024, 'x') + "\",\"type\":5,\"query\":[],\"text\":5}",
      "\xff\xfe\xfd not json",
      "{\"content\":\"\xff\xfe valid shape, bad bytes\",\"type\":\"fact\",\"query\":\"\xff\",\"project\":\"\xc3\x28\"}",
      "[1e400]",
      "{\"importance\":1e400,\"limit\":-1e400,\"content\":\"c\",\"type\":\"fact\",\"query\":\"q\"}",
      "",
      "null",
  };
}

class RouteFuzz : public EngineRoutesTest {};

TEST_F(RouteFuzz, NoRouteAnswersAServerErrorOrFalls) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<std::size_t> pick_text(0, std::size(HOSTILE_TEXTS) - 1);
  std::uniform_int_distribution<std::size_t> pick_member(0, std::size(MEMBERS) - 1);
  const auto bodies = whole_bodies();
  auto check = [&](const Route& route, const std::string& target, const std::string& body, const char* type) {
    Headers headers;
    if (type) headers.set("Content-Type", type);
    HttpReply reply;
    try {
      reply = http_call(port(), route.method, target, std::move(headers), body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << route.method << " " << target.substr(0, 120) << " body " << body.substr(0, 160)
                    << "\n-> no answer: " << e.what();
      return;
    }
    // Platform services that cannot run here answer 503 by design on the stack routes.
    bool platform = std::string_view(route.path).starts_with("/api/v1/stack/") && reply.status == 503;
    EXPECT_TRUE(reply.status < 500 || platform)
        << route.method << " " << target.substr(0, 120) << " body " << body.substr(0, 160) << "\n-> " << reply.status
        << " " << reply.body.substr(0, 300);
  };
  for (const Route& route : ROUTES) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    for (int i = 0; i < 12; ++i) {
      std::string path = route.path;
      if (auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, HOSTILE_TEXTS[pick_text(rng)]);
      std::string query = "?" + std::string(MEMBERS[pick_member(rng)]) + "=" + HOSTILE_TEXTS[pick_text(rng)] + "&" +
                          MEMBERS[pick_member(rng)] + "=" + HOSTILE_TEXTS[pick_text(rng)];
      if (std::string_view(route.method) == "GET") {
        check(route, path + query, "", nullptr);
      } else {
        check(route, path + (i % 3 == 0 ? query : ""), random_object(rng), "application/json");
      }
    }
    if (std::string_view(route.method) != "GET") {
      for (const std::string& body : bodies) check(route, route.path, body, "application/json");
      check(route, route.path, bodies[3], "text/plain");
    }
  }
  EXPECT_EQ(get("/health").status, 200) << "the engine did not survive the fuzz";
}

}  // namespace
}  // namespace mnera::test
