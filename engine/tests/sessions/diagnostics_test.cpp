// Crash diagnostics: the preference file and its routes, scrubbing, the noise filter, and the
// crash-report client end to end against a local envelope stand-in.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api/http/application.h"
#include "api/routes/diagnostics_hook.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/validation.h"
#include "sessions/diagnostics.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

AccessPolicy open_access() {
  return AccessPolicy(std::nullopt, AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1");
}

// Every test starts without reporting, without opt-in and with its preference file in a folder
// of its own.
class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() {
    env_.set("SENTRY_DIAGNOSTICS_PREF_PATH", pref_path_.string());
    for (const char* name : {"SENTRY_DIAGNOSTICS_ENABLED", "SENTRY_DSN_MNERA", "SENTRY_DSN", "SENTRY_ENVIRONMENT",
                             "APP_ENV", "SENTRY_RELEASE", "SENTRY_TRACES_SAMPLE_RATE"})
      env_.set(name, std::nullopt);
  }
  ~Diagnostics() override { shutdown_diagnostics(std::chrono::seconds(0)); }

  TempDir dir_;
  fs::path pref_path_ = dir_.path() / "prefs" / "diagnostics.json";
  ScopedEnv env_;
};

TEST_F(Diagnostics, PreferencePathFollowsTheEnvironment) {
  TempDir home;
  env_.set("HOME", home.path().string());
  EXPECT_EQ(diagnostics_preference_path(), pref_path_.string());
  env_.set("SENTRY_DIAGNOSTICS_PREF_PATH", "~/cfg/diag.json");
  EXPECT_EQ(diagnostics_preference_path(), (home.path() / "cfg" / "diag.json").string());
  env_.set("SENTRY_DIAGNOSTICS_PREF_PATH", "");
  env_.set("MNERA_DATA_DIR", "~/data");
  EXPECT_EQ(diagnostics_preference_path(), (home.path() / "data" / "diagnostics.json").string());
  env_.set("MNERA_DATA_DIR", std::nullopt);
  EXPECT_EQ(diagnostics_preference_path(), ".mnera-data/diagnostics.json");
}

TEST_F(Diagnostics, PreferenceIsTrueOnlyForExactlyTrue) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> env;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {R"({"crashDiagnosticsEnabled": true})", std::nullopt, true},
      {R"({"crashDiagnosticsEnabled": false})", std::nullopt, false},
      {R"({"crashDiagnosticsEnabled": "true"})", std::nullopt, false},
      {R"({"crashDiagnosticsEnabled": 1})", std::nullopt, false},
      {R"({"other": true})", std::nullopt, false},
      {R"([true])", std::nullopt, false},
      {"not json {", std::nullopt, false},
      {"", std::nullopt, false},
      {R"({"crashDiagnosticsEnabled": false})", "TRUE", true},
      {std::nullopt, "True", true},
      {std::nullopt, "yes", false},
      {std::nullopt, " true", false},
  };
  for (const auto& c : cases) {
    fs::remove(pref_path_);
    if (c.file) write_file(pref_path_, *c.file);
    env_.set("SENTRY_DIAGNOSTICS_ENABLED", c.env);
    EXPECT_EQ(read_diagnostics_preference(), (ojson{{"crashDiagnosticsEnabled", c.expected}}))
        << c.file.value_or("(no file)") << " env " << c.env.value_or("(unset)");
  }
  // A folder where the file should be is unreadable: false.
  fs::remove(pref_path_);
  fs::create_directories(pref_path_);
  env_.set("SENTRY_DIAGNOSTICS_ENABLED", std::nullopt);
  EXPECT_EQ(read_diagnostics_preference()["crashDiagnosticsEnabled"], false);
}

TEST_F(Diagnostics, WriteCreatesTheFolderWithTwoBlankIndentation) {
  EXPECT_EQ(write_diagnostics_preference(true), (ojson{{"crashDiagnosticsEnabled", true}}));
  EXPECT_EQ(read_file(pref_path_), "{\n  \"crashDiagnosticsEnabled\": true\n}");
  EXPECT_EQ(write_diagnostics_preference(false), (ojson{{"crashDiagnosticsEnabled", false}}));
  EXPECT_EQ(read_file(pref_path_), "{\n  \"crashDiagnosticsEnabled\": false\n}");
}

// The diagnostics routes in-process.
class DiagnosticsRoutes : public Diagnostics {
 protected:
  DiagnosticsRoutes() {
    Router router;
    register_diagnostics_routes(router);
    app_ = std::make_shared<Application>(std::move(router), open_access());
  }
  Response call(std::string method, std::optional<std::string> body = std::nullopt) {
    Request request;
    request.method = std::move(method);
    request.set_target("/api/v1/diagnostics-preferences");
    if (body) {
      request.headers.set("Content-Type", "application/json");
      request.body = *body;
    }
    return run_sync(app_->handle(std::move(request)));
  }
  std::shared_ptr<Application> app_;
};

TEST_F(DiagnosticsRoutes, GetAndPutThePreference) {
  auto initial = call("GET");
  EXPECT_EQ(initial.status, 200);
  EXPECT_EQ(initial.body, R"({"crashDiagnosticsEnabled":false})");

  struct Case {
    std::string body;
    bool stored;
  };
  const std::vector<Case> cases = {
      {R"({"crashDiagnosticsEnabled": true})", true},
      {R"({"crashDiagnosticsEnabled": "true"})", false},
      {R"({"crashDiagnosticsEnabled": 1})", false},
      {R"({"crashDiagnosticsEnabled": true, "x": 1})", true},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    auto put = call("PUT", c.body);
    ASSERT_EQ(put.status, 200) << c.body;
    EXPECT_EQ(json::parse(put.body), (json{{"crashDiagnosticsEnabled", c.stored}})) << c.body;
    EXPECT_EQ(json::parse(call("GET").body)["crashDiagnosticsEnabled"], c.stored) << c.body;
  }
  EXPECT_EQ(call("PUT", "[true]").status, 422);
  EXPECT_EQ(call("PUT", "true").status, 422);
  EXPECT_FALSE(diagnostics_initialized());  // a change does not start reporting by itself

  // The environment outranks a stored false.
  env_.set("SENTRY_DIAGNOSTICS_ENABLED", "TRUE");
  EXPECT_EQ(json::parse(call("PUT", R"({"crashDiagnosticsEnabled": false})").body)["crashDiagnosticsEnabled"], false);
  EXPECT_EQ(call("GET").body, R"({"crashDiagnosticsEnabled":true})");
}

TEST(DiagnosticsScrubbing, SensitiveKeys) {
  for (const char* key : {"api_key",       "API-Key",       "apikey",         "openai_api_key", "userPrompt",
                          "system_prompt", "Authorization", "Cookie",         "session_token",  "password",
                          "client_secret", "sentry_dsn",    "transcript",     "memory_id",      "Content-Type",
                          "replacement",   "request_body",  "model_response", "modelPayload",   "model-request"}) {
    EXPECT_TRUE(is_sensitive_diagnostics_key(key)) << key;
  }
  for (const char* key : {"route", "method", "component", "api", "keys", "api__key", "apis_key", "model", "model_name",
                          "model__payload", "status"}) {
    EXPECT_FALSE(is_sensitive_diagnostics_key(key)) << key;
  }
}

TEST(DiagnosticsScrubbing, Texts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer abc.DEF_1~+/=-xyz done", "Authorization: Bearer [redacted] done"},
      {"bearer\ttok123", "Bearer [redacted]"},
      {"reading /home/alice/project/secret.txt failed", "reading [redacted] failed"},
      {"open '/Users/bob/x y'", "open '[redacted] y'"},
      {"paths /tmp/a, /var/lib/db and /app/src", "paths [redacted] [redacted] and [redacted]"},
      {"file C:\\Users\\carol\\notes.md\"", "file [redacted]\""},
      {"at d:/work/repo>", "at [redacted]>"},
      {"key sk-proj_abc-123 and ghp_ABCdef012 and xoxb-1-2-abc", "key [redacted] and [redacted] and [redacted]"},
      {"xoxp-99 xoxr-1 xoxs-2 xoxa-3", "[redacted] [redacted] [redacted] [redacted]"},
      {"/opt/tool and /usr/lib stay", "/opt/tool and /usr/lib stay"},
      {"sk- alone stays", "sk- alone stays"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_diagnostics_string(input), expected) << input;
}

TEST(DiagnosticsScrubbing, NestedValues) {
  ojson context = {{"api_key", "k"},  {"items", {"/home/x/y", 5, {{"token", {1, 2}}, {"note", "Bearer zzz"}}}},
                   {"count", 3},      {"ok", true},
                   {"none", nullptr}, {"nested", {{"deeper", {{"userPrompt", "hi"}, {"path", "/mnt/data/file"}}}}}};
  ojson expected = {{"api_key", "[redacted]"},
                    {"items", {"[redacted]", 5, {{"token", "[redacted]"}, {"note", "Bearer [redacted]"}}}},
                    {"count", 3},
                    {"ok", true},
                    {"none", nullptr},
                    {"nested", {{"deeper", {{"userPrompt", "[redacted]"}, {"path", "[redacted]"}}}}}};
  EXPECT_EQ(sanitize_for_sentry(context), expected);
}

TEST(DiagnosticsDsn, EnvelopeEndpoint) {
  struct Case {
    std::string dsn;
    std::optional<std::string> envelope;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"https://pub@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/", "pub"},
      {"http://pub:sec@127.0.0.1:9000/sentry/7/", "http://127.0.0.1:9000/sentry/api/7/envelope/", "pub"},
      {"HTTPS://k@host/1", "https://host/api/1/envelope/", "k"},
      {"https://o1.ingest.example.io/42", std::nullopt, ""},
      {"https://pub@o1.ingest.example.io/", std::nullopt, ""},
      {"https://pub@o1.ingest.example.io", std::nullopt, ""},
      {"ftp://pub@host/1", std::nullopt, ""},
      {"not a dsn", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto dsn = SentryDsn::parse(c.dsn);
    ASSERT_EQ(dsn.has_value(), c.envelope.has_value()) << c.dsn;
    if (!dsn) continue;
    EXPECT_EQ(dsn->envelope_url(), *c.envelope) << c.dsn;
    EXPECT_EQ(dsn->public_key, c.key) << c.dsn;
  }
}

// `outer` thrown while `cause` is being handled, so that `cause` is nested in it.
template <class E>
std::exception_ptr nested(std::exception_ptr cause, E outer) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    try {
      std::throw_with_nested(outer);
    } catch (...) {
      return std::current_exception();
    }
  }
  return nullptr;
}

TEST(DiagnosticsNoise, EventBusNoiseIsDropped) {
  using Kind = DiagnosticsErrorKind;
  auto timeout = std::make_exception_ptr(HttpClientError(HttpErrorKind::read_timeout, "timed out reading"));
  auto resolution =
      std::make_exception_ptr(HttpClientError(HttpErrorKind::connect, "cannot resolve 'nats': Host not found"));
  const boost::system::system_error cancellation(boost::asio::error::operation_aborted);
  auto cancelled = std::make_exception_ptr(cancellation);
  auto plain = std::make_exception_ptr(std::runtime_error("boom"));

  auto report = [](std::optional<std::string> logger, std::string message, std::vector<Kind> recorded,
                   std::exception_ptr error) {
    DiagnosticsReport r;
    r.logger = std::move(logger);
    r.log_message = std::move(message);
    r.recorded_errors = std::move(recorded);
    r.error = std::move(error);
    r.event = {{"message", "x"}};
    return r;
  };
  struct Case {
    const char* name;
    DiagnosticsReport report;
    bool noise;
  };
  const std::vector<Case> cases = {
      {"bus client time-out", report(NATS_CLIENT_LOGGER, "nats: encountered error", {Kind::timeout}, timeout), true},
      {"bus client refused",
       report(NATS_CLIENT_LOGGER, "x nats: encountered error y", {Kind::connection_refused}, plain), true},
      {"bus client end of stream", report(NATS_CLIENT_LOGGER, "nats: encountered error", {Kind::unexpected_eof}, plain),
       true},
      {"bus client other error", report(NATS_CLIENT_LOGGER, "nats: encountered error", {Kind::other}, plain), false},
      {"bus client other message", report(NATS_CLIENT_LOGGER, "reconnecting", {Kind::timeout}, timeout), false},
      {"other logger", report("engine", "nats: encountered error", {Kind::timeout}, timeout), false},
      {"loop cancellation caused by a time-out",
       report(EVENT_LOOP_LOGGER, "", {Kind::cancelled}, nested(timeout, cancellation)), true},
      {"loop cancellation caused by resolution",
       report(EVENT_LOOP_LOGGER, "", {Kind::cancelled}, nested(resolution, cancellation)), true},
      {"loop cancellation without cause", report(EVENT_LOOP_LOGGER, "", {Kind::cancelled}, cancelled), false},
      {"loop cancellation caused by something else",
       report(EVENT_LOOP_LOGGER, "", {Kind::cancelled}, nested(plain, cancellation)), false},
      {"name resolution failure", report(std::nullopt, "", {Kind::name_resolution}, resolution), true},
      {"resolution recorded, other error raised", report(std::nullopt, "", {Kind::name_resolution}, plain), false},
      {"ordinary error", report(std::nullopt, "", {Kind::other}, plain), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_expected_nats_noise(c.report), c.noise) << c.name;
    EXPECT_EQ(diagnostics_before_send(c.report).has_value(), !c.noise) << c.name;
  }
  EXPECT_EQ(classify_diagnostics_error(HttpClientError(HttpErrorKind::connect, "Connection refused")),
            Kind::connection_refused);
  EXPECT_EQ(classify_diagnostics_error(boost::system::system_error(boost::asio::error::host_not_found)),
            Kind::name_resolution);
  EXPECT_EQ(classify_diagnostics_error(boost::system::system_error(boost::asio::error::eof)), Kind::unexpected_eof);
}

// ---- Reporting end to end ----

// The crash-report service stand-in: keeps every envelope it receives.
class EnvelopeStandin {
 public:
  struct Received {
    std::string path;
    std::string auth;
    std::string content_type;
    std::string body;
  };

  EnvelopeStandin() : received_(std::make_shared<Store>()) {
    Router router;
    router.post(
        "/api/42/envelope/",
        [store = received_](Request& request) -> Task<Response> {
          std::lock_guard lock(store->mutex);
          store->items.push_back({request.path, request.header("X-Sentry-Auth").value_or(""),
                                  request.header("Content-Type").value_or(""), request.body});
          co_return Response::json({{"id", "ok"}});
        },
        RouteOptions{BodyKind::Raw});
    server_ = std::make_unique<TestServer>(std::make_shared<Application>(std::move(router), open_access()),
                                           std::make_shared<EventBroadcaster>());
  }
  std::string dsn() const { return "http://public:hush@127.0.0.1:" + std::to_string(server_->port()) + "/42"; }
  std::vector<Received> received() const {
    std::lock_guard lock(received_->mutex);
    return received_->items;
  }

 private:
  struct Store {
    mutable std::mutex mutex;
    std::vector<Received> items;  // guarded by mutex
  };
  std::shared_ptr<Store> received_;
  std::unique_ptr<TestServer> server_;
};

// An engine-shaped application: the diagnostics routes, routes that answer errors, one that
// throws, and the diagnostics crash hook.
class DiagnosticsEndToEnd : public Diagnostics {
 protected:
  DiagnosticsEndToEnd() {
    Router router;
    register_diagnostics_routes(router);
    router.get("/api/v1/boom", [](Request&) -> Task<Response> {
      throw std::runtime_error("failed reading /home/alice/notes.md with Bearer tok.en and sk-live123");
      co_return Response::empty(200);
    });
    router.get("/api/v1/conflict", [](Request&) -> Task<Response> {
      throw HttpError(409, "Vector index was built with another model");
      co_return Response::empty(200);
    });
    router.post("/api/v1/validate", [](Request& request) -> Task<Response> {
      ObjectReader reader(request.body_json, "Body");
      reader.required_string("content");
      reader.finish();
      co_return Response::empty(204);
    });
    app_ = std::make_shared<Application>(std::move(router), open_access());
    app_->set_crash_hook(diagnostics_crash_hook());
  }
  Response call(std::string method, std::string target, std::string body = {}) {
    Request request;
    request.method = std::move(method);
    request.set_target(std::move(target));
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    return run_sync(app_->handle(std::move(request)));
  }
  // Waits until every queued report has been sent, then stops the sender.
  void flush() { shutdown_diagnostics(std::chrono::seconds(20)); }

  std::shared_ptr<Application> app_;
  EnvelopeStandin sentry_;
};

TEST_F(DiagnosticsEndToEnd, OneScrubbedEnvelopeForAnErrorEscapingARouteNoneForAnswers) {
  env_.set("SENTRY_DSN", sentry_.dsn());
  env_.set("SENTRY_ENVIRONMENT", "ci");
  ASSERT_EQ(call("PUT", "/api/v1/diagnostics-preferences", R"({"crashDiagnosticsEnabled": true})").status, 200);

  EXPECT_EQ(call("GET", "/api/v1/nowhere").status, 404);
  EXPECT_EQ(call("POST", "/api/v1/validate", "{}").status, 422);
  EXPECT_EQ(call("POST", "/api/v1/validate", "[1]").status, 422);
  EXPECT_EQ(call("GET", "/api/v1/conflict").status, 409);
  EXPECT_EQ(call("POST", "/api/v1/boom").status, 405);
  auto crashed = call("GET", "/api/v1/boom");
  EXPECT_EQ(crashed.status, 500);
  EXPECT_EQ(crashed.body, "Internal Server Error");
  EXPECT_TRUE(diagnostics_initialized());
  flush();

  auto received = sentry_.received();
  ASSERT_EQ(received.size(), 1u);
  const auto& envelope = received[0];
  EXPECT_EQ(envelope.content_type, "application/x-sentry-envelope");
  EXPECT_NE(envelope.auth.find("sentry_key=public"), std::string::npos) << envelope.auth;
  EXPECT_EQ(envelope.auth.rfind("Sentry sentry_version=7", 0), 0u) << envelope.auth;
  EXPECT_EQ(envelope.body.find("hush"), std::string::npos);
  EXPECT_EQ(envelope.body.find("alice"), std::string::npos);
  EXPECT_EQ(envelope.body.find("tok.en"), std::string::npos);
  EXPECT_EQ(envelope.body.find("live123"), std::string::npos);

  // Envelope header, item header, event.
  std::vector<std::string> lines;
  std::stringstream stream(envelope.body);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << envelope.body;
  auto header = json::parse(lines[0]);
  auto item = json::parse(lines[1]);
  auto event = json::parse(lines[2]);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["environment"], "ci");
  EXPECT_EQ(event["release"], "agent-mnera@unknown");
  EXPECT_EQ(event["tags"], (json{{"app", "agent-mnera"}, {"component", "mnera-engine"}}));
  EXPECT_EQ(event["contexts"]["diagnostics"],
            (json{{"component", "mnera-engine"}, {"route", "/api/v1/boom"}, {"method", "GET"}}));
  ASSERT_EQ(event["exception"]["values"].size(), 1u);
  auto error = event["exception"]["values"][0];
  EXPECT_EQ(error["type"], "std::runtime_error");
  EXPECT_EQ(error["value"], "failed reading [redacted] with Bearer [redacted] and [redacted]");
  EXPECT_EQ(error["mechanism"]["handled"], false);
}

TEST_F(DiagnosticsEndToEnd, NothingIsSentWhenOptedOutOrWithoutDsn) {
  env_.set("SENTRY_DSN", sentry_.dsn());
  EXPECT_EQ(call("GET", "/api/v1/boom").status, 500);  // never opted in
  EXPECT_FALSE(diagnostics_initialized());

  // Opted in, reporting started, then opted out again: the next capture stops at once.
  write_diagnostics_preference(true);
  ASSERT_TRUE(init_sentry_if_enabled());
  ASSERT_EQ(call("PUT", "/api/v1/diagnostics-preferences", R"({"crashDiagnosticsEnabled": false})").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/boom").status, 500);
  flush();

  // Opted in without any DSN.
  env_.set("SENTRY_DSN", std::nullopt);
  write_diagnostics_preference(true);
  EXPECT_FALSE(init_sentry_if_enabled());
  EXPECT_EQ(call("GET", "/api/v1/boom").status, 500);
  EXPECT_FALSE(diagnostics_initialized());
  flush();
  EXPECT_TRUE(sentry_.received().empty());
}

TEST_F(DiagnosticsEndToEnd, InitialisationConditions) {
  env_.set("SENTRY_DSN", sentry_.dsn());
  EXPECT_FALSE(init_sentry_if_enabled());  // no opt-in
  env_.set("SENTRY_DIAGNOSTICS_ENABLED", "true");
  env_.set("SENTRY_TRACES_SAMPLE_RATE", "often");
  EXPECT_THROW(init_sentry_if_enabled(), std::invalid_argument);
  EXPECT_FALSE(diagnostics_initialized());
  env_.set("SENTRY_TRACES_SAMPLE_RATE", "0.25");
  env_.set("SENTRY_DSN_MNERA", "not a dsn");
  EXPECT_FALSE(init_sentry_if_enabled());  // the first DSN found is used, and it is unusable
  env_.set("SENTRY_DSN_MNERA", sentry_.dsn());
  EXPECT_TRUE(init_sentry_if_enabled("worker"));
  EXPECT_TRUE(init_sentry_if_enabled());  // once per process
  EXPECT_TRUE(diagnostics_initialized());
}

// A crash-report service that takes connections but never answers keeps the sender busy: the
// captures still return at once, and reports beyond the small queue are dropped, not piled up.
TEST_F(Diagnostics, ReportsBeyondTheQueueAreDroppedWhileTheServiceStalls) {
  LogCapture logs;
  asio::io_context io;
  // Connections complete in the listen backlog and are never accepted: no answer ever comes.
  auto stalled =
      std::make_unique<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = stalled->local_endpoint().port();
  env_.set("SENTRY_DSN", "http://public@127.0.0.1:" + std::to_string(port) + "/42");
  write_diagnostics_preference(true);

  const int captures = static_cast<int>(DIAGNOSTICS_MAX_QUEUED_REPORTS) + 4;
  for (int i = 0; i < captures; ++i)
    capture_diagnostics_exception(std::make_exception_ptr(std::runtime_error("boom")), {{"attempt", i}});
  int dropped = 0;
  for (const auto& message : logs.messages())
    dropped += message == "Crash report dropped: the send queue is full" ? 1 : 0;
  // One report is on its way, up to the queue's capacity wait, the rest are dropped.
  EXPECT_GE(dropped, 3) << logs.text();
  EXPECT_LE(dropped, 4) << logs.text();

  // Closing the listener resets the stalled connection; the queued reports then fail fast.
  stalled.reset();
  shutdown_diagnostics(std::chrono::seconds(30));
  EXPECT_FALSE(diagnostics_initialized());
}

}  // namespace
}  // namespace mnera::test
