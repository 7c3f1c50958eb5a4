// TollvexClient against the real stand-in on an ephemeral loopback port.
#include "model/tollvex_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "support/model_standin.h"
#include "support/test_support.h"

namespace mnera {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* TOKEN = "test-token-0123";
constexpr const char* EMBED_MODEL = "llamaserver-nomic-embed-text-v1-5-q4-k-m";
constexpr const char* STRICT_JSON = "Respond with strict JSON only, no prose or markdown fences.";

std::shared_ptr<const MneraEngineSettings> make_settings(const std::function<void(MneraEngineSettings&)>& edit) {
  MneraEngineSettings s;
  s.tollvex_request_timeout_seconds = 10.0;
  edit(s);
  return std::make_shared<const MneraEngineSettings>(s);
}

// The message of the TollvexClientError that `task` throws (fails the test when it throws none).
template <class T>
std::string error_of(Task<T> task, bool* timeout_in_chain = nullptr) {
  try {
    test::run_sync(std::move(task));
  } catch (const TollvexClientError& e) {
    if (timeout_in_chain) *timeout_in_chain = is_timeout_in_chain(e);
    return e.what();
  }
  ADD_FAILURE() << "no TollvexClientError";
  return "";
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A loopback port with nothing listening on it.
unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class TollvexClientTest : public ::testing::Test {
 protected:
  test::ModelStandin standin{test::StandinOptions::with_token(TOKEN)};

  std::shared_ptr<const MneraEngineSettings> endpoint_settings(double timeout = 10.0) {
    return make_settings([&](MneraEngineSettings& s) {
      s.tollvex_endpoint_file = standin.endpoint_file();
      s.tollvex_request_timeout_seconds = timeout;
    });
  }

  std::vector<json> logged(const std::string& path) {
    std::vector<json> out;
    for (auto& r : standin.requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
};

TEST_F(TollvexClientTest, EmbedsAndGeneratesThroughTheEndpointFile) {
  TollvexClient client(endpoint_settings());
  auto v = test::run_sync(client.embed("We use PostgreSQL for the main database"));
  ASSERT_EQ(v.size(), 768u);
  auto same = test::run_sync(client.embed("We use PostgreSQL for the main database"));
  EXPECT_EQ(v, same);
  EXPECT_EQ(client.base_url(), standin.base_url());

  auto embeds = logged("/api/v1/mnera/embed");
  ASSERT_EQ(embeds.size(), 1u);  // the second embed came from the cache
  EXPECT_EQ(embeds[0]["method"], "POST");
  EXPECT_EQ(embeds[0]["token"], TOKEN);
  EXPECT_EQ(embeds[0]["body"], (json{{"modelId", EMBED_MODEL}, {"text", "We use PostgreSQL for the main database"}}));

  standin.add_rules(json::array({{{"contains", "say hi"}, {"answer", "  hi there \n"}}}));
  EXPECT_EQ(test::run_sync(client.generate("qwen3:8b", "say hi")), "  hi there \n");
}

// One row per fault the service can show; every row fails embed or generate with one message.
struct FaultCase {
  const char* name;
  const char* route;  // "embed" or "generate"
  json injection;
  std::string message;
};

// 768 numbers: `first`, then zeros.
json vector_with(double first) {
  json v = json::array();
  v.push_back(first);
  for (int i = 1; i < 768; ++i) v.push_back(0.0);
  return v;
}

TEST_F(TollvexClientTest, FaultsBecomeClientErrorsWithTheirMessages) {
  const std::string embed = "Tollvex request to /api/v1/mnera/embed failed with ";
  const std::vector<FaultCase> cases = {
      {"503 with error and category",
       "embed",
       {{"status", 503}, {"body", {{"error", "model crashed"}, {"failureCategory", "provider_down"}}}},
       embed + "503: model crashed (failureCategory=provider_down)"},
      {"blank category left out",
       "embed",
       {{"status", 503}, {"body", {{"error", "busy"}, {"failureCategory", "  "}}}},
       embed + "503: busy"},
      {"blank error falls back to the body",
       "embed",
       {{"status", 500}, {"body", {{"error", " "}}}},
       embed + "500: {\"error\":\" \"}"},
      {"non-JSON error body",
       "embed",
       {{"status", 500}, {"body", "upstream exploded"}},
       embed + "500: upstream exploded"},
      {"empty error body gives the reason phrase", "embed", {{"status", 502}}, embed + "502: Bad Gateway"},
      {"200 with a non-JSON body",
       "embed",
       {{"status", 200}, {"body", "not json"}},
       "Tollvex response from /api/v1/mnera/embed was not a JSON object"},
      {"200 with a JSON list",
       "embed",
       {{"status", 200}, {"body", json::array({1, 2})}},
       "Tollvex response from /api/v1/mnera/embed was not a JSON object"},
      {"200 with an empty body",
       "embed",
       {{"status", 200}, {"body", ""}},
       "Tollvex response from /api/v1/mnera/embed was not a JSON object"},
      {"embeddings nested a million deep",
       "embed",
       {{"status", 200}, {"body", "{\"embeddings\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}"}},
       "Tollvex response from /api/v1/mnera/embed was not a JSON object"},
      {"no embeddings",
       "embed",
       {{"status", 200}, {"body", {{"embeddings", json::array()}}}},
       "Tollvex embed response did not include an embedding vector"},
      {"vector of text",
       "embed",
       {{"status", 200}, {"body", {{"embeddings", {{"a", "b"}}}}}},
       "Tollvex embed response did not include an embedding vector"},
      {"769 numbers", "embed", {{"dims", 769}}, "Expected 768-dimensional embedding, received 769"},
      {"384 numbers", "embed", {{"dims", 384}}, "Expected 768-dimensional embedding, received 384"},
      // Vectors no cosine distance can use: a component beyond the float range, no direction.
      {"component beyond float",
       "embed",
       {{"status", 200}, {"body", {{"embeddings", json::array({vector_with(1e39)})}}}},
       "Tollvex embed response held a component that is not a finite number"},
      {"all zeros",
       "embed",
       {{"status", 200}, {"body", {{"embeddings", json::array({vector_with(0.0)})}}}},
       "Tollvex embed response was an all-zero vector"},
      {"generate 429",
       "generate",
       {{"status", 429}, {"body", {{"error", "slow down"}}}},
       "Tollvex request to /api/v1/mnera/generate failed with 429: slow down"},
      {"generate blank text",
       "generate",
       {{"status", 200}, {"body", {{"text", " \n "}}}},
       "Tollvex generate response did not include text"},
      {"generate text not a string",
       "generate",
       {{"status", 200}, {"body", {{"text", 5}}}},
       "Tollvex generate response did not include text"},
      {"generate without text",
       "generate",
       {{"status", 200}, {"body", json::object()}},
       "Tollvex generate response did not include text"},
      {"connection dropped",
       "generate",
       {{"drop", true}},
       "Agent Tollvex at " + standin.base_url() +
           " is unreachable (ReadError: Server disconnected without sending a response.). "
           "Confirm Tollvex is installed and running."},
  };
  TollvexClient client(endpoint_settings());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json injection = c.injection;
    injection["route"] = c.route;
    standin.inject(injection);
    bool timeout = true;
    std::string message = std::string(c.route) == "embed"
                              ? error_of(client.embed(std::string("fault text ") + c.name), &timeout)
                              : error_of(client.generate("qwen3:8b", "hello"), &timeout);
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(timeout);
  }
  // Failed embeds were not cached: the same texts reach the service again and now succeed.
  standin.reset();
  std::size_t embed_cases = 0;
  for (auto& c : cases) {
    if (std::string(c.route) != "embed") continue;
    ++embed_cases;
    EXPECT_EQ(test::run_sync(client.embed(std::string("fault text ") + c.name)).size(), 768u);
  }
  EXPECT_EQ(logged("/api/v1/mnera/embed").size(), embed_cases);
}

TEST_F(TollvexClientTest, ATimeOutIsUnreachableWithTheTimeOutAsItsCause) {
  TollvexClient client(endpoint_settings(1.0));
  standin.inject({{"route", "embed"}, {"delay_ms", 5000}});
  bool timeout = false;
  std::string message = error_of(client.embed("slow text"), &timeout);
  EXPECT_EQ(message, "Agent Tollvex at " + standin.base_url() +
                         " is unreachable (ReadTimeout: timed out reading the response). "
                         "Confirm Tollvex is installed and running.");
  EXPECT_TRUE(timeout);
}

TEST_F(TollvexClientTest, TokenHeaderOnlyWhenTheTokenIsSet) {
  // A wrong token is refused by the service.
  auto wrong = make_settings([&](MneraEngineSettings& s) {
    s.tollvex_base_url = standin.base_url();
    s.tollvex_api_token = "wrong";
  });
  EXPECT_EQ(error_of(TollvexClient(wrong).embed("x")),
            "Tollvex request to /api/v1/mnera/embed failed with 401: Missing or invalid "
            "x-tollvex-token header (failureCategory=unauthorized)");

  // An empty token sends no header at all.
  test::ModelStandin open(test::StandinOptions::with_token(""));
  auto none = make_settings([&](MneraEngineSettings& s) { s.tollvex_base_url = open.base_url(); });
  TollvexClient client(none);
  test::run_sync(client.embed("x"));
  test::run_sync(client.generate("qwen3:8b", "hello"));
  EXPECT_TRUE(test::run_sync(client.health_check()));
  auto requests = open.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (auto& r : requests) EXPECT_TRUE(r["token"].is_null()) << r.dump();
}

TEST_F(TollvexClientTest, GenerateBuildsTheFullPrompt) {
  struct Case {
    std::optional<std::string> system_prompt;
    std::optional<std::string> output_format;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "P"},
      {std::nullopt, "json", std::string("P\n\n") + STRICT_JSON},
      {"", std::nullopt, "P"},
      {"S", std::nullopt, "S\n\nP"},
      {"S", "json", std::string("S\n\nP\n\n") + STRICT_JSON},
      {"S", "JSON", "S\n\nP"},
      {std::nullopt, "text", "P"},
  };
  TollvexClient client(endpoint_settings());
  for (auto& c : cases) {
    standin.reset();
    test::run_sync(client.generate("llama3.1:8b", "P", c.system_prompt, c.output_format));
    auto requests = logged("/api/v1/mnera/generate");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"],
              (json{{"modelId", "llama3.1:8b"}, {"purpose", "mnera-generate"}, {"prompt", c.sent}}));
  }
}

TEST_F(TollvexClientTest, EndpointResolution) {
  const std::string url = standin.base_url();
  test::TempDir dir;
  const std::string file = dir.file("tollvex-endpoint.json");
  const std::string not_running = "Agent Tollvex is not running (no endpoint published at " + file +
                                  "). Start Agent Tollvex -- local-model features are unavailable until then.";

  struct Case {
    const char* name;
    std::optional<std::string> file_text;  // nullopt: no file
    bool works;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"a JSON list", "[\"" + url + "\"]", false},
      {"not JSON", "baseUrl=" + url, false},
      {"no baseUrl", json{{"token", TOKEN}}.dump(), false},
      {"trailing slashes", json{{"baseUrl", " " + url + "/// "}, {"token", TOKEN}}.dump(), true},
      {"extra members ignored", json{{"baseUrl", url}, {"token", TOKEN}, {"pid", 1}}.dump(), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.file_text) write_file(file, *c.file_text);
    // The settings' base URL is never used while an endpoint file is configured.
    TollvexClient client(make_settings([&](MneraEngineSettings& s) {
      s.tollvex_endpoint_file = file;
      s.tollvex_base_url = url;
      s.tollvex_api_token = TOKEN;
    }));
    EXPECT_EQ(test::run_sync(client.health_check()), c.works);
    if (c.works) {
      EXPECT_EQ(test::run_sync(client.embed(c.name)).size(), 768u);
      EXPECT_EQ(client.base_url(), url);
    } else {
      EXPECT_EQ(error_of(client.generate("qwen3:8b", "hello")), not_running);
      EXPECT_EQ(error_of(client.embed("text")), not_running);
      auto check = test::run_sync(client.embeddings_check());
      EXPECT_EQ(
          check,
          (ordered_json{
              {"ok", false},
              {"model", EMBED_MODEL},
              {"dimension", nullptr},
              {"tollvexUrl", nullptr},
              {"steps",
               {{{"id", "tollvex"}, {"ok", false}, {"detail", "Agent Tollvex is not running. Start Agent Tollvex."}},
                {{"id", "provider"}, {"ok", nullptr}, {"detail", "Not checked yet."}},
                {{"id", "model"}, {"ok", nullptr}, {"detail", "Not checked yet."}},
                {{"id", "embed"}, {"ok", nullptr}, {"detail", "Not checked yet."}}}}}));
    }
  }
}

TEST_F(TollvexClientTest, TheEndpointFileIsReadAgainOnEveryCall) {
  TollvexClient client(endpoint_settings());
  EXPECT_EQ(test::run_sync(client.generate("qwen3:8b", "hello")).empty(), false);
  standin.stop();  // removes its endpoint file
  EXPECT_FALSE(std::filesystem::exists(standin.endpoint_file()));
  EXPECT_EQ(error_of(client.generate("qwen3:8b", "hello")),
            "Agent Tollvex is not running (no endpoint published at " + standin.endpoint_file() +
                "). Start Agent Tollvex -- local-model features are unavailable until then.");
  standin.start();  // a new port and token
  EXPECT_EQ(test::run_sync(client.embed("after restart")).size(), 768u);
  EXPECT_EQ(client.base_url(), standin.base_url());
}

// Calls one after another share one connection: on one event loop, where it stays registered
// between calls, and on the next loop too. A service that restarts between two calls on one loop
// has closed that connection: the next call notices, and reaches the new service on a new one.
TEST_F(TollvexClientTest, SequentialCallsShareOneConnectionUntilTheServiceRestarts) {
  TollvexClient client(endpoint_settings());
  const auto now = std::chrono::steady_clock::now();
  client.set_clock([now] { return now; });  // the endpoint file is not looked at again unasked
  // The connection of each protocol request logged so far, oldest first.
  auto connections = [&] {
    std::vector<std::uint64_t> out;
    for (auto& r : standin.requests()) out.push_back(r["connection"].get<std::uint64_t>());
    return out;
  };
  auto calls = [&](int from, int count) -> Task<void> {
    for (int i = from; i < from + count; ++i) {
      EXPECT_EQ((co_await client.embed("sequential call " + std::to_string(i))).size(), 768u);
      EXPECT_FALSE((co_await client.generate("qwen3:8b", "hello " + std::to_string(i))).empty());
    }
  };

  test::run_sync(calls(0, 40));
  test::run_sync(calls(40, 2));  // another event loop
  auto used = connections();
  ASSERT_EQ(used.size(), 84u);
  EXPECT_EQ(std::set<std::uint64_t>(used.begin(), used.end()).size(), 1u);
  EXPECT_EQ(client.idle_connections(), 1u);

  test::run_sync([&]() -> Task<void> {
    co_await calls(42, 1);
    const std::string old_url = standin.base_url();
    standin.stop();
    standin.start();  // a new process: the old connection is closed
    co_await calls(43, 3);
    EXPECT_NE(client.base_url(), old_url);
    EXPECT_EQ(client.base_url(), standin.base_url());
  }());
  used = connections();  // the new process's log
  ASSERT_EQ(used.size(), 6u);
  EXPECT_EQ(std::set<std::uint64_t>(used.begin(), used.end()).size(), 1u);
  EXPECT_EQ(client.idle_connections(), 1u);
}

// The endpoint file is read again only when a stat shows it changed, and embed and generate make
// that stat at most once per ENDPOINT_CHECK_INTERVAL; a connect that fails (the service moved
// without the stat noticing) or a refused token reads it again before one retry.
TEST_F(TollvexClientTest, EndpointFileIsStatedEveryFewSecondsAndReadAgainBeforeTheOneRetry) {
  test::TempDir dir;
  const std::string file = dir.file("tollvex-endpoint.json");
  auto publish = [&](const std::string& text, std::optional<timespec> keep_time) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }  // in place: same inode
    if (keep_time) {
      timespec times[2] = {*keep_time, *keep_time};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
  };
  auto modified = [&] {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mtim;
  };
  // Times set explicitly: the file system's clock may not tick between two quick writes.
  auto later = [](timespec t, int seconds) {
    t.tv_sec += seconds;
    return std::optional<timespec>(t);
  };
  auto endpoint = [&](const std::string& token) {
    return json{{"baseUrl", standin.base_url()}, {"token", token}}.dump();
  };
  publish(endpoint(TOKEN), std::nullopt);
  TollvexClient client(make_settings([&](MneraEngineSettings& s) { s.tollvex_endpoint_file = file; }));
  auto now = std::chrono::steady_clock::now();
  client.set_clock([&] { return now; });
  auto check_due = [&] { now += TollvexClient::ENDPOINT_CHECK_INTERVAL; };
  ASSERT_EQ(test::run_sync(client.embed("first")).size(), 768u);
  EXPECT_EQ(client.idle_connections(), 1u);

  // The service restarts on another port; the file is rewritten to the same size and time.
  const std::string old_url = standin.base_url();
  const timespec old_time = modified();
  standin.stop();
  standin.start();
  ASSERT_EQ(standin.base_url().size(), old_url.size());
  publish(endpoint(TOKEN), old_time);
  EXPECT_EQ(test::run_sync(client.embed("after the move")).size(), 768u);
  EXPECT_EQ(client.base_url(), standin.base_url());

  // A token the service refuses, in a file the stat cannot tell apart: read again, then retried.
  publish(endpoint(std::string(std::strlen(TOKEN), 'x')), later(old_time, 10));
  check_due();
  const std::string refused = error_of(client.embed("wrong token"));
  EXPECT_NE(refused.find("failed with 40"), std::string::npos) << refused;
  const timespec wrong_time = modified();
  publish(endpoint(TOKEN), wrong_time);
  EXPECT_EQ(test::run_sync(client.embed("token fixed")).size(), 768u);

  // Text that the stat cannot tell apart is not read while the calls succeed; once the file's
  // time changes, it is.
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed_port());
  ASSERT_EQ(closed_url.size(), standin.base_url().size());
  const timespec good_time = modified();
  publish(json{{"baseUrl", closed_url}, {"token", TOKEN}}.dump(), good_time);
  check_due();
  EXPECT_EQ(test::run_sync(client.embed("steady")).size(), 768u);
  EXPECT_EQ(client.base_url(), standin.base_url());
  // A change the stat would see waits for the next look while the calls succeed.
  publish(json{{"baseUrl", closed_url}, {"token", TOKEN}}.dump(), later(good_time, 10));
  EXPECT_EQ(test::run_sync(client.embed("not looked at yet")).size(), 768u);
  EXPECT_EQ(client.base_url(), standin.base_url());
  check_due();
  EXPECT_NE(error_of(client.embed("moved away")).find("is unreachable (ConnectError"), std::string::npos);
  EXPECT_EQ(client.base_url(), closed_url);

  test::run_sync(client.aclose());
  EXPECT_EQ(client.idle_connections(), 0u);
}

TEST_F(TollvexClientTest, BaseUrlFromSettings) {
  // Surrounding blanks and trailing slashes are dropped.
  TollvexClient trimmed(make_settings([&](MneraEngineSettings& s) {
    s.tollvex_base_url = "  " + standin.base_url() + "//  ";
    s.tollvex_api_token = TOKEN;
  }));
  EXPECT_EQ(test::run_sync(trimmed.embed("x")).size(), 768u);
  EXPECT_EQ(logged("/api/v1/mnera/embed").size(), 1u);

  EXPECT_EQ(error_of(TollvexClient(make_settings([](MneraEngineSettings& s) {
                       s.tollvex_endpoint_file = "   ";
                     })).generate("qwen3:8b", "hello")),
            "Agent Tollvex is not configured (TOLLVEX_BASE_URL is unset). Install and start Agent "
            "Tollvex, then set TOLLVEX_BASE_URL to point Mnera at it -- local-model features are "
            "unavailable until then.");

  // Nothing listens: unreachable, and credentials in the URL never reach the message.
  const std::string port = std::to_string(closed_port());
  TollvexClient down(make_settings(
      [&](MneraEngineSettings& s) { s.tollvex_base_url = "http://mnera:s3cret@127.0.0.1:" + port + "/"; }));
  bool timeout = true;
  std::string message = error_of(down.embed("x"), &timeout);
  EXPECT_EQ(message, "Agent Tollvex at http://127.0.0.1:" + port +
                         " is unreachable (ConnectError: Connection refused). Confirm Tollvex is "
                         "installed and running.");
  EXPECT_FALSE(timeout);
  EXPECT_FALSE(test::run_sync(down.health_check()));
  auto check = test::run_sync(down.embeddings_check());
  EXPECT_EQ(check["tollvexUrl"], "http://127.0.0.1:" + port);
  EXPECT_EQ(check["steps"][0]["detail"],
            "Agent Tollvex at http://127.0.0.1:" + port + " did not answer. Start Agent Tollvex.");
}

TEST_F(TollvexClientTest, EmbeddingCacheKeepsThe512MostRecentlyUsedTexts) {
  TollvexClient client(endpoint_settings());
  auto text = [](int i) { return "cached text number " + std::to_string(i); };
  std::vector<float> first = test::run_sync(client.embed(text(0)));
  for (int i = 1; i < 512; ++i) test::run_sync(client.embed(text(i)));
  EXPECT_EQ(logged("/api/v1/mnera/embed").size(), 512u);

  // A hit makes no request, refreshes text 0 and hands out a copy.
  std::vector<float> hit = test::run_sync(client.embed(text(0)));
  EXPECT_EQ(hit, first);
  hit[0] = 42.0f;
  EXPECT_EQ(logged("/api/v1/mnera/embed").size(), 512u);

  // The 513th distinct text evicts the least recently used one: text 1, not the refreshed text 0.
  test::run_sync(client.embed(text(512)));

  // With the service down, cached texts still embed; the evicted one does not.
  standin.stop();
  EXPECT_EQ(test::run_sync(client.embed(text(0))), first);
  EXPECT_EQ(test::run_sync(client.embed(text(512))).size(), 768u);
  EXPECT_EQ(test::run_sync(client.embed(text(2))).size(), 768u);
  EXPECT_NE(error_of(client.embed(text(1))).find("is not running"), std::string::npos);
}

TEST_F(TollvexClientTest, HealthCheck) {
  auto with_health_timeout = [&](double seconds) {
    return make_settings([&](MneraEngineSettings& s) {
      s.tollvex_endpoint_file = standin.endpoint_file();
      s.tollvex_health_timeout_seconds = seconds;
    });
  };
  TollvexClient client(with_health_timeout(10.0));
  EXPECT_TRUE(test::run_sync(client.health_check()));
  standin.inject({{"route", "capabilities"}, {"status", 500}});
  EXPECT_FALSE(test::run_sync(client.health_check()));
  standin.inject({{"route", "capabilities"}, {"status", 204}});
  EXPECT_FALSE(test::run_sync(client.health_check()));
  standin.inject({{"route", "capabilities"}, {"delay_ms", 3000}});
  EXPECT_FALSE(test::run_sync(TollvexClient(with_health_timeout(0.3)).health_check()));
  EXPECT_TRUE(test::run_sync(client.health_check()));
  auto requests = logged("/api/v1/capabilities");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["token"], TOKEN);

  EXPECT_FALSE(test::run_sync(TollvexClient(make_settings([](MneraEngineSettings&) {})).health_check()));
}

ordered_json model_entry(json configured, json available, const char* type, const char* provider = "llamaserver") {
  return {{"modelId", EMBED_MODEL},
          {"provider", provider},
          {"configured", configured},
          {"available", available},
          {"modelType", type}};
}

// The checklist over capabilities and embed answers of every shape that changes a step.
TEST_F(TollvexClientTest, EmbeddingsCheckSteps) {
  struct Case {
    const char* name;
    json injections;                                  // list
    std::vector<std::pair<json, std::string>> steps;  // ok and detail of tollvex, provider, model, embed
    json dimension;
  };
  const std::string url = standin.base_url();
  const std::string running = "Running at " + url;
  const std::string registered = std::string(EMBED_MODEL) + " is registered.";
  const std::string embedded = "Embedded a test sentence (768 dimensions).";
  auto caps = [](json models, json providers = json::array()) {
    return json{{"route", "capabilities"}, {"status", 200}, {"body", {{"models", models}, {"providers", providers}}}};
  };
  const json no_check = nullptr;
  const std::vector<Case> cases = {
      {"healthy",
       json::array(),
       {{true, running}, {true, "llamaserver is configured and running."}, {true, registered}, {true, embedded}},
       768},
      {"starts on demand",
       json::array({caps(json::array({model_entry(true, false, "embedding")}))}),
       {{true, running},
        {true, "llamaserver is configured; Agent Tollvex starts it on demand."},
        {true, registered},
        {true, embedded}},
       768},
      {"not configured",
       json::array({caps(json::array({model_entry(false, true, "embedding")}))}),
       {{true, running}, {false, "llamaserver is not configured."}, {true, registered}, {no_check, "Not checked yet."}},
       nullptr},
      {"numbers count as flags, empty provider is unknown",
       json::array({caps(json::array({"not an object", model_entry(1, 0, "embedding-v2", "")}))}),
       {{true, running},
        {true, "unknown is configured; Agent Tollvex starts it on demand."},
        {true, registered},
        {true, embedded}},
       768},
      {"a chat model",
       json::array({caps(json::array({model_entry(true, true, "chat")}))}),
       {{true, running},
        {true, "llamaserver is configured and running."},
        {false, std::string(EMBED_MODEL) + " is registered but is not an embedding model."},
        {no_check, "Not checked yet."}},
       nullptr},
      {"model missing, providers running",
       json::array({caps(json::array(), {{{"id", "ollama"}, {"available", true}},
                                         {{"id", "idle"}, {"available", false}},
                                         {{"id", "llamaserver"}, {"available", "yes"}}})}),
       {{true, running},
        {true, "Running: ollama, llamaserver"},
        {false, std::string("Register an embedding model with id ") + EMBED_MODEL + " in Agent Tollvex."},
        {no_check, "Not checked yet."}},
       nullptr},
      {"nothing running",
       json::array({caps(json::array(), json::array({{{"id", "ollama"}, {"available", false}}}))}),
       {{true, running},
        {false, "No local model provider is running in Agent Tollvex."},
        {false, std::string("Register an embedding model with id ") + EMBED_MODEL + " in Agent Tollvex."},
        {no_check, "Not checked yet."}},
       nullptr},
      {"capabilities fail",
       json::array({{{"route", "capabilities"}, {"status", 500}}}),
       {{false, "Agent Tollvex at " + url + " did not answer. Start Agent Tollvex."},
        {no_check, "Not checked yet."},
        {no_check, "Not checked yet."},
        {no_check, "Not checked yet."}},
       nullptr},
      {"capabilities not an object",
       json::array({{{"route", "capabilities"}, {"status", 200}, {"body", json::array()}}}),
       {{false, "Agent Tollvex at " + url + " did not answer. Start Agent Tollvex."},
        {no_check, "Not checked yet."},
        {no_check, "Not checked yet."},
        {no_check, "Not checked yet."}},
       nullptr},
      {"384 dimensions",
       json::array({{{"route", "embed"}, {"dims", 384}}}),
       {{true, running},
        {true, "llamaserver is configured and running."},
        {true, registered},
        {false, "Got a 384-dimension vector; Agent Mnera needs 768."}},
       384},
      {"no vector",
       json::array({{{"route", "embed"}, {"body", {{"embeddings", json::array()}}}}}),
       {{true, running},
        {true, "llamaserver is configured and running."},
        {true, registered},
        {false, "Tollvex returned no embedding vector."}},
       nullptr},
      {"embed fails",
       json::array({{{"route", "embed"}, {"status", 503}, {"body", {{"error", "down"}}}}}),
       {{true, running},
        {true, "llamaserver is configured and running."},
        {true, registered},
        {false, "Tollvex request to /api/v1/mnera/embed failed with 503: down"}},
       nullptr},
  };
  const char* ids[] = {"tollvex", "provider", "model", "embed"};
  TollvexClient client(endpoint_settings());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.reset();
    if (!c.injections.empty()) standin.inject(c.injections);
    ordered_json steps = ordered_json::array();
    bool ok = true;
    for (std::size_t i = 0; i < 4; ++i) {
      steps.push_back({{"id", ids[i]}, {"ok", c.steps[i].first}, {"detail", c.steps[i].second}});
      ok = ok && c.steps[i].first == true;
    }
    ordered_json expected = {
        {"ok", ok}, {"model", EMBED_MODEL}, {"dimension", c.dimension}, {"tollvexUrl", url}, {"steps", steps}};
    EXPECT_EQ(test::run_sync(client.embeddings_check()).dump(2), expected.dump(2));
  }
  // The check's embed bypasses the cache: every run asked the service with the test sentence.
  test::run_sync(client.embed("Agent Mnera embeddings check"));
  standin.reset();
  test::run_sync(client.embeddings_check());
  auto embeds = logged("/api/v1/mnera/embed");
  ASSERT_EQ(embeds.size(), 1u);
  EXPECT_EQ(embeds[0]["body"]["text"], "Agent Mnera embeddings check");
}

TEST(TimeoutChain, FindsATimeOutAtAnyDepth) {
  auto nested = [](auto outer, auto inner) -> std::exception_ptr {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(outer);
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  auto check = [](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      return is_timeout_in_chain(e);
    }
  };
  HttpClientError read_timeout(HttpErrorKind::read_timeout, "timed out");
  HttpClientError refused(HttpErrorKind::connect, "Connection refused");
  std::system_error sys_timeout(std::make_error_code(std::errc::timed_out));

  EXPECT_TRUE(check(std::make_exception_ptr(read_timeout)));
  EXPECT_TRUE(check(nested(TollvexClientError("outer"), read_timeout)));
  EXPECT_TRUE(check(nested(std::runtime_error("store"), sys_timeout)));
  EXPECT_FALSE(check(nested(TollvexClientError("outer"), refused)));
  EXPECT_FALSE(check(std::make_exception_ptr(std::runtime_error("plain"))));
  // Two levels deep.
  std::exception_ptr deep;
  try {
    std::rethrow_exception(nested(TollvexClientError("middle"), read_timeout));
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error("top"));
    } catch (...) {
      deep = std::current_exception();
    }
  }
  EXPECT_TRUE(check(deep));
}

}  // namespace
}  // namespace mnera
