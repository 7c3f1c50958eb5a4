// The Docker client's pieces against the stand-in and on their own: DOCKER_HOST forms, path
// encoding, log frames, the figures of a statistics sample and the daemon's error answers.
#include <gtest/gtest.h>

#include "docker/docker_client.h"
#include "docker/stack_figures.h"
#include "support/docker_standin.h"

namespace mnera::test {
namespace {

using json = nlohmann::json;

std::string frame(int stream, const std::string& payload) {
  std::string out = {static_cast<char>(stream), 0, 0, 0, 0, 0, 0, static_cast<char>(payload.size())};
  return out + payload;
}

TEST(DockerClient, DockerHostNamesAUnixSocketOrIsRefused) {
  EXPECT_EQ(DockerClient::from_environment({}).transport().socket_path(), "/var/run/docker.sock");
  EXPECT_EQ(DockerClient::from_environment({{"DOCKER_HOST", "  "}}).transport().socket_path(), "/var/run/docker.sock");
  EXPECT_EQ(
      DockerClient::from_environment({{"DOCKER_HOST", "unix:///run/user/1000/docker.sock"}}).transport().socket_path(),
      "/run/user/1000/docker.sock");
  for (const std::string host : {"tcp://127.0.0.1:2375", "ssh://user@host", "npipe:////./pipe/docker_engine", "unix://",
                                 "/var/run/docker.sock"}) {
    EXPECT_THROW(DockerClient::from_environment({{"DOCKER_HOST", host}}), DockerUnavailable) << host;
  }
}

TEST(DockerClient, PathSegmentsCannotChangeTheDaemonPath) {
  EXPECT_EQ(docker_path_segment("agent-mnera_x.1~"), "agent-mnera_x.1~");
  EXPECT_EQ(docker_path_segment("../_ping?x=1#y /%"), "..%2F_ping%3Fx%3D1%23y%20%2F%25");
}

TEST(DockerClient, LogStreamsAreJoinedWithoutFrameHeaders) {
  const std::string framed = frame(1, "out \xC3") + frame(2, "\xA9 err\n") + frame(1, "");
  EXPECT_EQ(join_log_stream(framed, false), "out \xC3\xA9 err\n");
  EXPECT_EQ(join_log_stream("plain\x01 bytes", true), "plain\x01 bytes");
  EXPECT_EQ(join_log_stream(frame(1, "whole") + std::string("\x01\x00\x00", 3), false), "whole");
}

TEST(DockerClient, ResourceFiguresOfKnownSamples) {
  struct Case {
    std::string name;
    json stats;
    double cpu_percent;
    double memory_mb;
  };
  const std::vector<Case> cases = {
      {"cgroup v1 with per-CPU figures and page cache",
       {{"cpu_stats",
         {{"cpu_usage", {{"total_usage", 323456789}, {"percpu_usage", {1, 2, 3, 4}}}},
          {"system_cpu_usage", 20000000000}}},
        {"precpu_stats", {{"cpu_usage", {{"total_usage", 200000000}}}, {"system_cpu_usage", 10000000000}}},
        {"memory_stats", {{"usage", 209715200}, {"stats", {{"cache", 52428800}}}}}},
       4.94,
       150.0},
      {"cgroup v2: no per-CPU list, no cache; halves round to even",
       {{"cpu_stats",
         {{"cpu_usage", {{"total_usage", 700000000}}}, {"system_cpu_usage", 30000000000}, {"online_cpus", 8}}},
        {"precpu_stats", {{"cpu_usage", {{"total_usage", 200000000}}}, {"system_cpu_usage", 10000000000}}},
        {"memory_stats", {{"usage", 12845056}, {"stats", {{"anon", 1}}}}}},
       2.5,
       12.2},
      {"no previous sample: system delta 0",
       {{"cpu_stats", {{"cpu_usage", {{"total_usage", 5}}}, {"system_cpu_usage", 0}}},
        {"precpu_stats", json::object()},
        {"memory_stats", {{"usage", 1048576}}}},
       0.0,
       1.0},
      {"no system figure at all", {{"cpu_stats", {{"cpu_usage", {{"total_usage", 5}}}}}}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto figures = resource_figures(c.stats);
    EXPECT_EQ(figures.cpu_percent, c.cpu_percent);
    EXPECT_EQ(figures.memory_mb, c.memory_mb);
  }
  EXPECT_THROW(resource_figures(json::array()), std::invalid_argument);
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // 2.675 is stored just below the half
}

TEST(DockerClient, NamesOfServicesAndImages) {
  EXPECT_EQ(container_service_name({{"Labels", {{"com.docker.compose.service", "db"}}}, {"Names", {"/x"}}}), "db");
  EXPECT_EQ(container_service_name({{"Labels", json::object()}, {"Names", {"//agent-mnera-oneoff", "/alias"}}}),
            "agent-mnera-oneoff");
  EXPECT_EQ(container_service_name(json::object()), "");
  EXPECT_EQ(image_display_name({{"Id", "sha256:0123456789abcdef0123"}, {"RepoTags", {"pg:16", "pg:latest"}}}), "pg:16");
  EXPECT_EQ(image_display_name({{"Id", "sha256:0123456789abcdef0123"}, {"RepoTags", json::array()}}), "0123456789ab");
}

TEST(DockerClient, CallsReachTheStandInAndErrorsCarryTheDaemonMessage) {
  DockerStandin standin;
  standin.add_container({.id = std::string(64, 'a'),
                         .name = "agent-mnera-db-1",
                         .labels = {{"com.docker.compose.project", "agent-mnera"}},
                         .state = "exited",
                         .image_id = "sha256:" + std::string(64, 'b')});
  auto docker = DockerClient::from_environment({{"DOCKER_HOST", standin.docker_host()}});
  docker.ping();
  EXPECT_EQ(docker.list_containers(false, "com.docker.compose.project=agent-mnera").size(), 0u);
  EXPECT_EQ(docker.list_containers(true, "com.docker.compose.project=agent-mnera").size(), 1u);
  EXPECT_EQ(docker.list_containers(true, "com.docker.compose.project=other").size(), 0u);
  docker.start_container(std::string(64, 'a'));
  EXPECT_EQ(standin.container("agent-mnera-db-1")->state, "running");
  try {
    docker.inspect_container("missing");
    FAIL() << "no error";
  } catch (const DockerApiError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_STREQ(e.what(), "Docker responded with status code 404: No such container: missing");
  }
  auto requests = standin.requests();
  EXPECT_EQ(requests.front(), "GET /_ping");
  EXPECT_EQ(
      requests[1],
      "GET /containers/json?all=0&filters=%7B%22label%22%3A%5B%22com.docker.compose.project%3Dagent-mnera%22%5D%7D");

  DockerClient gone(std::make_shared<DockerTransport>(standin.socket_path() + ".missing"));
  EXPECT_THROW(gone.ping(), DockerTransportError);
}

}  // namespace
}  // namespace mnera::test
