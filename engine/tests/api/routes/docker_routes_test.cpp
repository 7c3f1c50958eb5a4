// The Docker stack routes on the real engine over HTTP, against the Docker stand-in: every route,
// framed and TTY logs, statistics figures, the daemon missing, an unsupported DOCKER_HOST and
// service names that must not reach the daemon.
#include <gtest/gtest.h>

#include "support/docker_standin.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"

namespace mnera::test {
namespace {

using json = nlohmann::json;

const std::string PROJECT_LABEL = "com.docker.compose.project";
const std::string SERVICE_LABEL = "com.docker.compose.service";

std::string hex_id(char c) { return std::string(64, c); }

StandinContainer service_container(char id, const std::string& service, std::string state) {
  StandinContainer c;
  c.id = hex_id(id);
  c.name = "agent-mnera-" + service + "-1";
  c.labels = {{PROJECT_LABEL, "agent-mnera"}, {SERVICE_LABEL, service}};
  c.state = std::move(state);
  c.image_id = "sha256:" + hex_id('f');
  return c;
}

json stats_sample(std::int64_t cpu_delta, std::int64_t memory) {
  return {{"cpu_stats",
           {{"cpu_usage", {{"total_usage", 1000000000 + cpu_delta}, {"percpu_usage", {1, 1}}}},
            {"system_cpu_usage", 20000000000}}},
          {"precpu_stats", {{"cpu_usage", {{"total_usage", 1000000000}}}, {"system_cpu_usage", 10000000000}}},
          {"memory_stats", {{"usage", memory}, {"stats", {{"cache", 0}}}}}};
}

class DockerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = service_container('1', "mnera-engine", "running");
    engine.health = "healthy";
    engine.image_id = "sha256:" + hex_id('e');
    engine.stats = stats_sample(250000000, 104857600);
    standin_.add_image({"sha256:" + hex_id('e'), {"agent-mnera/engine:latest", "agent-mnera/engine:0.1"}});
    standin_.add_image({"sha256:" + hex_id('f'), {}});

    auto postgres = service_container('2', "postgres", "running");
    postgres.log = {{1, "2026-03-01T10:00:00Z ready\n"},
                    {2, "2026-03-01T10:00:01Z warn \xC3"},
                    {1, "\xA9t\xFF\n"},
                    {1, "2026-03-01T10:00:02Z last\n"}};
    postgres.stats = stats_sample(12345678, 52428800 + 524288 * 3);
    auto shell = service_container('3', "shell", "running");
    shell.tty = true;
    shell.log = {{1, "raw \x01\x02 bytes\n"}};
    auto redis = service_container('4', "redis", "exited");
    auto nats = service_container('5', "nats", "paused");
    StandinContainer oneoff = service_container('6', "unused", "created");
    oneoff.name = "agent-mnera-oneoff";
    oneoff.labels.erase(SERVICE_LABEL);
    StandinContainer other = service_container('7', "db", "running");
    other.labels[PROJECT_LABEL] = "other";
    other.name = "other-db-1";
    for (auto* c : {&engine, &postgres, &shell, &redis, &nats, &oneoff, &other}) standin_.add_container(*c);

    EngineProcessOptions options;
    options.env["DOCKER_HOST"] = standin_.docker_host();
    engine_ = std::make_unique<EngineProcess>(std::move(options));
  }

  HttpReply get(const std::string& target) { return http_call(engine_->port(), "GET", target); }
  HttpReply post(const std::string& target) { return http_call(engine_->port(), "POST", target); }
  bool requested(const std::string& line) {
    for (const auto& r : standin_.requests())
      if (r == line) return true;
    return false;
  }

  DockerStandin standin_;
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(DockerRoutes, StatusListsTheProjectsContainersWithStateHealthAndImage) {
  auto body = expect_json(get("/api/v1/stack/status"), 200, "status");
  const std::string short_id = hex_id('f').substr(0, 12);
  EXPECT_EQ(body, json::parse(R"([
    {"name": "mnera-engine", "state": "running", "health": "healthy", "image": "agent-mnera/engine:latest"},
    {"name": "postgres", "state": "running", "health": "none", "image": ")" +
                              short_id + R"("},
    {"name": "shell", "state": "running", "health": "none", "image": ")" +
                              short_id + R"("},
    {"name": "redis", "state": "exited", "health": "none", "image": ")" +
                              short_id + R"("},
    {"name": "nats", "state": "paused", "health": "none", "image": ")" +
                              short_id + R"("},
    {"name": "agent-mnera-oneoff", "state": "created", "health": "none", "image": ")" +
                              short_id + R"("}
  ])"));
  EXPECT_EQ(get("/api/v1/stack/status").ordered_json()[0].begin().key(), "name");
}

TEST_F(DockerRoutes, StartResumesPausedAndStartsStoppedContainers) {
  EXPECT_EQ(expect_json(post("/api/v1/stack/start"), 200, "start"),
            json({{"started", {"redis", "nats", "agent-mnera-oneoff"}}}));
  EXPECT_TRUE(requested("POST /containers/" + hex_id('4') + "/start"));
  EXPECT_TRUE(requested("POST /containers/" + hex_id('5') + "/unpause"));
  EXPECT_FALSE(requested("POST /containers/" + hex_id('5') + "/start"));
  for (const auto& name : {"agent-mnera-redis-1", "agent-mnera-nats-1", "agent-mnera-oneoff"})
    EXPECT_EQ(standin_.container(name)->state, "running") << name;
  EXPECT_EQ(expect_json(post("/api/v1/stack/start"), 200, "start again"), json({{"started", json::array()}}));
}

TEST_F(DockerRoutes, StopSparesTheEngine) {
  EXPECT_EQ(expect_json(post("/api/v1/stack/stop"), 200, "stop"), json({{"stopped", {"postgres", "shell"}}}));
  EXPECT_TRUE(requested("POST /containers/" + hex_id('2') + "/stop?t=10"));
  EXPECT_EQ(standin_.container("agent-mnera-mnera-engine-1")->state, "running");
  EXPECT_EQ(standin_.container("other-db-1")->state, "running");
  // Only the engine runs now.
  EXPECT_EQ(expect_json(post("/api/v1/stack/stop"), 200, "stop again"), json({{"stopped", json::array()}}));
}

TEST_F(DockerRoutes, RestartNamesOneServiceContainer) {
  EXPECT_EQ(expect_json(post("/api/v1/stack/restart/redis"), 200, "restart"), json({{"restarted", "redis"}}));
  EXPECT_TRUE(requested("GET /containers/agent-mnera-redis-1/json"));
  EXPECT_TRUE(requested("POST /containers/" + hex_id('4') + "/restart?t=10"));
  EXPECT_EQ(expect_json(post("/api/v1/stack/restart/mnera-engine"), 200, "own"), json({{"restarted", "mnera-engine"}}));

  auto missing = post("/api/v1/stack/restart/ghost");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), json({{"detail", "Container agent-mnera-ghost-1 not found"}}));
}

TEST_F(DockerRoutes, BadServiceNamesNeverReachTheDaemon) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x%3F_ping", "x?_ping"}, {"a%20b", "a b"}, {"x%23y", "x#y"}, {"%C3%A9", "\xC3\xA9"}};
  for (const auto& [encoded, decoded] : cases) {
    for (const auto& reply : {post("/api/v1/stack/restart/" + encoded), get("/api/v1/stack/logs/" + encoded)}) {
      EXPECT_EQ(reply.status, 404) << encoded;
      EXPECT_EQ(reply.json(), json({{"detail", "Container agent-mnera-" + decoded + "-1 not found"}})) << encoded;
    }
  }
  for (const auto& r : standin_.requests()) EXPECT_TRUE(r == "GET /_ping") << r;
}

TEST_F(DockerRoutes, LogsOfFramedAndTtyContainers) {
  auto body = expect_json(get("/api/v1/stack/logs/postgres"), 200, "logs");
  EXPECT_EQ(body, json({{"service", "postgres"},
                        {"logs",
                         "2026-03-01T10:00:00Z ready\n2026-03-01T10:00:01Z warn \xC3\xA9t\xEF\xBF\xBD\n"
                         "2026-03-01T10:00:02Z last\n"}}));
  EXPECT_TRUE(requested("GET /containers/" + hex_id('2') + "/logs?stdout=1&stderr=1&timestamps=1&tail=100"));

  EXPECT_EQ(expect_json(get("/api/v1/stack/logs/postgres?lines=1"), 200, "tail")["logs"],
            "2026-03-01T10:00:02Z last\n");
  EXPECT_TRUE(requested("GET /containers/" + hex_id('2') + "/logs?stdout=1&stderr=1&timestamps=1&tail=1"));
  EXPECT_EQ(expect_json(get("/api/v1/stack/logs/shell"), 200, "tty")["logs"], "raw \x01\x02 bytes\n");
  EXPECT_EQ(get("/api/v1/stack/logs/ghost").json(), json({{"detail", "Container agent-mnera-ghost-1 not found"}}));

  const auto before = standin_.requests().size();
  for (const std::string lines : {"0", "2001", "-1", "many"})
    EXPECT_EQ(get("/api/v1/stack/logs/postgres?lines=" + lines).status, 422) << lines;
  EXPECT_EQ(standin_.requests().size(), before);  // refused before any Docker call
  EXPECT_EQ(get("/api/v1/stack/logs/postgres?lines=2000").status, 200);
}

TEST_F(DockerRoutes, ResourcesOfRunningContainersWithZeroFiguresForAFailedSample) {
  auto body = expect_json(get("/api/v1/stack/resources"), 200, "resources");
  // engine: 0.25e9 / 1e10 * 2 CPUs * 100 = 5.0 %, 100 MiB; postgres: 0.247 % and 51.5 MiB.
  EXPECT_EQ(body, json::parse(R"([
    {"name": "mnera-engine", "cpu_percent": 5.0, "memory_mb": 100.0},
    {"name": "postgres", "cpu_percent": 0.25, "memory_mb": 51.5},
    {"name": "shell", "cpu_percent": 0.0, "memory_mb": 0.0}
  ])"));
  EXPECT_TRUE(requested("GET /containers/" + hex_id('1') + "/stats?stream=0"));
}

TEST(DockerRoutesWithoutDaemon, EveryRouteAnswers503) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"unix://" + dir.file("absent.sock"),
       "Docker unavailable: Cannot talk to the Docker daemon at " + dir.file("absent.sock")},
      {"tcp://127.0.0.1:2375",
       "Docker unavailable: DOCKER_HOST tcp://127.0.0.1:2375 is not supported; only "
       "unix://<socket path> is"}};
  for (const auto& [host, detail] : hosts) {
    EngineProcessOptions options;
    options.env["DOCKER_HOST"] = host;
    EngineProcess engine(std::move(options));
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/stack/status"},
                                                          {"POST", "/api/v1/stack/start"},
                                                          {"POST", "/api/v1/stack/stop"},
                                                          {"POST", "/api/v1/stack/restart/postgres"},
                                                          {"GET", "/api/v1/stack/logs/postgres"},
                                                          {"GET", "/api/v1/stack/resources"}}) {
      auto reply = http_call(engine.port(), method, target);
      EXPECT_EQ(reply.status, 503) << host << " " << target;
      EXPECT_EQ(reply.json()["detail"].get<std::string>().rfind(detail, 0), 0u) << reply.body;
    }
  }
}

}  // namespace
}  // namespace mnera::test
