// The children's programs and environment, and the bytes of the shell's side files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "host/sidecars.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::sidecars_test {
namespace {

using test::ScopedEnv;
using namespace std::chrono;
namespace fs = std::filesystem;

TEST(SideFiles, Rfc3339UsesAsFewFractionDigitsAsExact) {
  const auto base = system_clock::time_point(seconds(1700000000));
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
}

TEST(SideFiles, InstallRecordAndEndpointBytes) {
  EXPECT_EQ(install_record_json(fs::path("/opt/a/bin/agent-mnera"), std::nullopt, "/opt/a/lib/agent-mnera",
                                "2023-11-14T22:13:20+00:00"),
            "{\n  \"app\": \"mnera\",\n  \"exe\": \"/opt/a/bin/agent-mnera\",\n  \"node\": null,\n"
            "  \"resourceDir\": \"/opt/a/lib/agent-mnera\",\n  \"updatedAt\": \"2023-11-14T22:13:20+00:00\",\n"
            "  \"version\": \"" +
                test::version_file_text() + "\"\n}");
  EXPECT_EQ(endpoint_json("/d/mnera", 4242, "2023-11-14T22:13:20.120+00:00"),
            "{\"baseUrl\":\"http://127.0.0.1:9090\",\"dataRoot\":\"/d/mnera\",\"mcpUrl\":\"http://127.0.0.1:3100/mcp\","
            "\"pid\":4242,\"startedAt\":\"2023-11-14T22:13:20.120+00:00\"}");
}

TEST(Children, EngineEnvironmentFollowsTheTollvexSetting) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const std::string pid = std::to_string(::getpid());
  const struct {
    std::optional<std::string> base_url;
    std::string passed_url, endpoint_file;
  } cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434", ""},
      {std::nullopt, "", "/x/Halvorn/tollvex-endpoint.json"},
      {"   ", "   ", "/x/Halvorn/tollvex-endpoint.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", "/x");
    env.set("TOLLVEX_BASE_URL", c.base_url);
    const ChildSpec spec = engine_spec("/r/sidecars", "/d/root");
    EXPECT_EQ(spec.program, "/r/sidecars/mnera-engine");
    EXPECT_EQ(spec.args, std::vector<std::string>{"9090"});
    EXPECT_EQ(spec.env, (Env{{"MNERA_BACKEND", "embedded"},
                             {"MNERA_DATA_DIR", "/d/root"},
                             {"HALVORN_DB_BACKUPS", "/d/root/backups/auto"},
                             {"TOLLVEX_BASE_URL", c.passed_url},
                             {"TOLLVEX_ENDPOINT_FILE", c.endpoint_file},
                             {"MNERA_ENGINE_PORT", "9090"},
                             {"MNERA_PARENT_PID", pid},
                             {"HALVORN_MODE", "installed"}}));
  }
  const ChildSpec mcp = mcp_server_spec("/r/sidecars");
  EXPECT_EQ(mcp.program, "node");
  EXPECT_EQ(mcp.args, std::vector<std::string>{"/r/sidecars/mcp-server/index.mjs"});
  EXPECT_EQ(mcp.env, (Env{{"MNERA_BACKEND", "embedded"},
                          {"MNERA_ENGINE_URL", "http://127.0.0.1:9090"},
                          {"MCP_PORT", "3100"},
                          {"MNERA_PARENT_PID", pid},
                          {"HALVORN_MODE", "installed"}}));
}

// A one-request HTTP listener on a free loopback port: records the request head and answers 200,
// or never answers when `silent`.
class OneRequestServer {
 public:
  explicit OneRequestServer(bool silent = false) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, silent] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      if (!silent) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::write(client, answer.data(), answer.size());
      } else {
        ::read(client, buffer, sizeof buffer);  // until the client gives up
      }
      ::close(client);
    });
  }
  ~OneRequestServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head, once the listener is done.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(ExitHook, CheckpointRequestCarriesTheKeyAndBypassesProxies) {
  const struct {
    std::optional<std::string> api_key;
    bool expect_key_header;
  } cases[] = {{std::nullopt, false}, {"", false}, {"k-123", true}};
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("MNERA_API_KEY", c.api_key);
    // A proxy that does not exist: the loopback request must not go through it.
    env.set("http_proxy", "http://127.0.0.1:9");
    env.set("HTTP_PROXY", "http://127.0.0.1:9");
    OneRequestServer server;
    request_engine_checkpoint(server.base_url(), seconds(5));
    const std::string head = lower(server.request());
    EXPECT_TRUE(head.starts_with("post /api/v1/maintenance/checkpoint http/1.1\r\n")) << head;
    EXPECT_NE(head.find("content-length: 0\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("x-mnera-key: k-123\r\n") != std::string::npos, c.expect_key_header) << head;
  }
}

TEST(ExitHook, CheckpointRequestGivesUpAtItsTimeLimit) {
  OneRequestServer server(/*silent=*/true);
  const auto started = steady_clock::now();
  request_engine_checkpoint(server.base_url(), milliseconds(300));
  EXPECT_LT(steady_clock::now() - started, seconds(3));
}

}  // namespace
}  // namespace mnera::shell::sidecars_test
