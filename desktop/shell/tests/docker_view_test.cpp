// The shell's Docker view: the mappings of summaries, samples and log streams, and the three
// commands against the Docker stand-in and the fixed socket path (no daemon: command_views_test).
#include <gtest/gtest.h>

#include <fstream>

#include "docker_view/docker_rows.h"
#include "docker_view/shell_docker.h"
#include "support/docker_standin.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

// Each test file keeps its helpers in a namespace of its own, so that the files compile in batches.
namespace mnera::shell::docker_view_test {
namespace {

using json = nlohmann::json;
using test::DockerStandin;
using test::StandinContainer;
namespace fs = std::filesystem;

std::string answer_text(const CommandAnswer& a) { return a.ok ? "ok " + a.value.dump() : "failed " + a.message; }

// Builds one frame of Docker's multiplexed log stream: an 8-byte header whose first byte is the
// stream number (1 stdout, 2 stderr) and whose last four bytes hold the payload size big-endian,
// followed by the payload.
std::string frame(int stream, const std::string& payload) {
  // The zero fill leaves the three padding bytes and the upper size bytes at zero, so writing only
  // the last byte gives the right size.
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  out[7] = static_cast<char>(payload.size());  // payloads here stay under 256 bytes
  return out + payload;
}

// The compose project label the view filters on; a container carrying another project value must
// not show up in any answer.
const std::map<std::string, std::string> PROJECT = {{"com.docker.compose.project", "agent-mnera"}};

// Builds a DockerStandin container whose 64-character id repeats the first character of id_digit,
// so a request path can be checked against std::string(64, '1'). Labels default to the project
// label.
StandinContainer container(const std::string& id_digit, const std::string& name, const std::string& state,
                           std::map<std::string, std::string> labels = PROJECT) {
  StandinContainer c;
  c.id = std::string(64, id_digit[0]);
  c.name = name;
  c.labels = std::move(labels);
  c.state = state;
  c.image_id = "sha256:" + std::string(64, 'f');
  return c;
}

// A status row takes the first entry of Names with every leading slash dropped ("///a/b" gives
// "a/b"), puts Status under "health" and leaves Id out. A missing or null State becomes "unknown",
// and so does a missing Status; missing Names and Image become "". Wrongly typed fields throw
// instead: a numeric State, or Names given as a string rather than an array.
TEST(DockerRows, StatusRowsTakeTheFirstNameAndDefaults) {
  const struct {
    json summary;
    std::string expected;
  } cases[] = {
      {{{"Names", {"/agent-mnera-engine-1", "/alias"}},
        {"State", "running"},
        {"Status", "Up 5 minutes (healthy)"},
        {"Image", "mnera:1"},
        {"Id", "abc"}},
       R"x({"name":"agent-mnera-engine-1","state":"running","health":"Up 5 minutes (healthy)","image":"mnera:1"})x"},
      {json::object(), R"({"name":"","state":"unknown","health":"unknown","image":""})"},
      {{{"Names", json::array()}, {"State", nullptr}},
       R"({"name":"","state":"unknown","health":"unknown","image":""})"},
      {{{"Names", {"///a/b"}}, {"State", "exited"}},
       R"({"name":"a/b","state":"exited","health":"unknown","image":""})"},
  };
  // Dumping the summary after the failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(container_status_row(c.summary).dump(), c.expected) << c.summary.dump();
  EXPECT_THROW(container_status_row({{"State", 3}}), std::runtime_error);
  EXPECT_THROW(container_status_row({{"Names", "/a"}}), std::runtime_error);
}

TEST(DockerRows, UsageFiguresFromOneSample) {
  auto sample = [](json cpu, json precpu, json memory) {
    return json{{"cpu_stats", cpu}, {"precpu_stats", precpu}, {"memory_stats", memory}};
  };
  // 52428800 bytes is exactly 50 MiB, so memory_mb comes out as a round 50.0.
  const json usage = {{"usage", 52428800}};
  const struct {
    json sample;
    std::optional<std::string> expected;  // {cpu_percent, memory_mb}, nullopt: left out
  } cases[] = {
      {sample({{"cpu_usage", {{"total_usage", 300}}}, {"system_cpu_usage", 2000}, {"online_cpus", 2}},
              {{"cpu_usage", {{"total_usage", 100}}}, {"system_cpu_usage", 1000}}, usage),
       R"({"name":"n","cpu_percent":40.0,"memory_mb":50.0})"},
      // Several busy processors go past 100; no online_cpus counts one.
      {sample({{"cpu_usage", {{"total_usage", 900}}}, {"system_cpu_usage", 1000}, {"online_cpus", 4}},
              {{"cpu_usage", {{"total_usage", 0}}}}, json::object()),
       R"({"name":"n","cpu_percent":360.0,"memory_mb":0.0})"},
      {sample({{"cpu_usage", {{"total_usage", 30}}}, {"system_cpu_usage", 200}},
              {{"cpu_usage", {{"total_usage", 10}}}, {"system_cpu_usage", 100}}, {{"usage", 1}}),
       R"({"name":"n","cpu_percent":20.0,"memory_mb":9.5367431640625e-07})"},
      // No system count, the same system count, or counters that went backwards: 0.
      {sample({{"cpu_usage", {{"total_usage", 300}}}}, {{"cpu_usage", {{"total_usage", 100}}}}, usage),
       R"({"name":"n","cpu_percent":0.0,"memory_mb":50.0})"},
      {sample({{"cpu_usage", {{"total_usage", 300}}}, {"system_cpu_usage", 1000}},
              {{"cpu_usage", {{"total_usage", 100}}}, {"system_cpu_usage", 1000}}, usage),
       R"({"name":"n","cpu_percent":0.0,"memory_mb":50.0})"},
      {sample({{"cpu_usage", {{"total_usage", 100}}}, {"system_cpu_usage", 2000}},
              {{"cpu_usage", {{"total_usage", 300}}}, {"system_cpu_usage", 1000}}, usage),
       R"({"name":"n","cpu_percent":0.0,"memory_mb":50.0})"},
      {sample({{"cpu_usage", {{"total_usage", 300}}}, {"system_cpu_usage", 1000}},
              {{"cpu_usage", {{"total_usage", 100}}}, {"system_cpu_usage", 2000}}, usage),
       R"({"name":"n","cpu_percent":0.0,"memory_mb":50.0})"},
      // A missing or negative total, or no sample at all, leaves the container out.
      {sample({{"system_cpu_usage", 1000}}, {{"cpu_usage", {{"total_usage", 100}}}}, usage), std::nullopt},
      {sample({{"cpu_usage", {{"total_usage", -5}}}}, {{"cpu_usage", {{"total_usage", 1}}}}, usage), std::nullopt},
      {nullptr, std::nullopt},
  };
  // A left-out container yields nullopt, which compares against the nullopt expectation; any row
  // is compared as its compact dump.
  for (const auto& c : cases) {
    auto row = container_usage_row("n", c.sample);
    EXPECT_EQ(row ? std::optional(row->dump()) : std::nullopt, c.expected) << c.sample.dump();
  }
  // first_stats_sample takes the first element of a JSON array, or the first object of
  // newline-separated objects; an empty array gives null.
  EXPECT_EQ(first_stats_sample(R"([{"a":1},{"a":2}])"), json({{"a", 1}}));
  EXPECT_EQ(first_stats_sample("{\"a\":1}\n{\"a\":2}\n"), json({{"a", 1}}));
  EXPECT_EQ(first_stats_sample("[]"), nullptr);
}

// Each frame is decoded to text on its own rather than after joining the payloads, as the cut "é"
// case shows.
TEST(DockerRows, LogTextDecodesEachFrameOnItsOwn) {
  const std::string multiplexed = "application/vnd.docker.multiplexed-stream";
  EXPECT_EQ(log_text(frame(1, "out 1\n") + frame(2, "err 1\n") + frame(1, "out 2\n"), multiplexed),
            "out 1\nerr 1\nout 2\n");
  // "é" cut across two frames turns into two replacement characters.
  EXPECT_EQ(log_text(frame(1, "caf\xc3") + frame(1, "\xa9!"), multiplexed), "caf\xef\xbf\xbd\xef\xbf\xbd!");
  // No bytes give empty text, not an error.
  EXPECT_EQ(log_text("", multiplexed), "");
  // A raw stream has no frame headers; the invalid byte 0xFF becomes U+FFFD (EF BF BD).
  EXPECT_EQ(log_text("plain \xff text\n", "application/vnd.docker.raw-stream"), "plain \xef\xbf\xbd text\n");
  // Without a stream type the frame headers are recognised.
  EXPECT_EQ(log_text(frame(1, "x\n"), ""), "x\n");
  // Text that does not start with a frame header passes through unchanged when no stream type is
  // given.
  EXPECT_EQ(log_text("tty text\n", ""), "tty text\n");
  // A trailing header shorter than 8 bytes throws rather than being dropped.
  EXPECT_THROW(log_text(frame(1, "x") + std::string("\x01\0\0", 3), multiplexed), std::runtime_error);
}

// Four containers are set up, one of them in another project, so the answer must hold only the
// three agent-mnera containers. They appear in the order the daemon listed them, whatever their
// state.
TEST(DockerView, StatusListsEveryContainerOfTheProject) {
  DockerStandin docker;
  docker.add_container(container("1", "agent-mnera-engine-1", "running"));
  docker.add_container(container("2", "agent-mnera-postgres-1", "exited"));
  docker.add_container(container("3", "agent-mnera-redis-1", "created"));
  docker.add_container(container("4", "other-db-1", "running", {{"com.docker.compose.project", "other"}}));
  const DockerView view(docker.socket_path());
  const std::string image = "sha256:" + std::string(64, 'f');
  EXPECT_EQ(answer_text(view.status()),
            "ok [{\"name\":\"agent-mnera-engine-1\",\"state\":\"running\",\"health\":\"Up 2 minutes\",\"image\":\"" +
                image +
                "\"},{\"name\":\"agent-mnera-postgres-1\",\"state\":\"exited\",\"health\":\"Exited (0) 1 minute ago\","
                "\"image\":\"" +
                image +
                "\"},{\"name\":\"agent-mnera-redis-1\",\"state\":\"created\",\"health\":"
                "\"Exited (0) 1 minute ago\",\"image\":\"" +
                image + "\"}]");
  // Status makes exactly one call: it lists containers with all=true so stopped ones appear,
  // filtered by the project label sent as URL-encoded JSON.
  EXPECT_EQ(docker.requests(),
            std::vector<std::string>{"GET /v1.45/containers/json?all=true&size=false&filters=%7B%22label%22%3A%5B%22"
                                     "com.docker.compose.project%3Dagent-mnera%22%5D%7D"});

  // With no container of the project the answer is an empty list, not a failure.
  DockerStandin empty;
  empty.add_container(container("4", "other-db-1", "running", {{"com.docker.compose.project", "other"}}));
  EXPECT_EQ(answer_text(DockerView(empty.socket_path()).status()), "ok []");
}

// A service name maps to the container "agent-mnera-<service>-1". Logs come back as one decoded
// string, and the tail count is passed through to the daemon.
TEST(DockerView, LogsOfTheServicesFirstReplica) {
  DockerStandin docker;
  auto engine = container("1", "agent-mnera-engine-1", "exited");
  engine.log = {{1, "line 1\n"}, {2, "warn 2\n"}, {1, "line 3\n"}};
  docker.add_container(engine);
  auto odd = container("2", "agent-mnera-a/b?c-1", "running");
  // With tty set the container's log comes as a raw stream with no frame headers; the 0xFE byte
  // must come out as U+FFFD.
  odd.tty = true;
  odd.log = {{1, "tty \xfe\n"}};
  docker.add_container(odd);
  auto quiet = container("3", "agent-mnera-quiet-1", "running");
  docker.add_container(quiet);
  const DockerView view(docker.socket_path());

  EXPECT_EQ(answer_text(view.logs("engine", 2)), R"(ok "warn 2\nline 3\n")");
  // The largest 32-bit count returns the whole log of three lines.
  EXPECT_EQ(answer_text(view.logs("engine", 4294967295u)), R"(ok "line 1\nwarn 2\nline 3\n")");
  // A tail of 0 is still sent to the daemon (see requests[2]) and yields empty text.
  EXPECT_EQ(answer_text(view.logs("engine", 0)), R"(ok "")");
  EXPECT_EQ(answer_text(view.logs("a/b?c", 10)), "ok \"tty \xef\xbf\xbd\\n\"");
  EXPECT_EQ(answer_text(view.logs("quiet", 10)), R"(ok "")");
  // The service name is not lowercased. The daemon's 404 text is passed on after "Log read error:
  // ".
  EXPECT_EQ(answer_text(view.logs("Engine", 10)),
            "failed Log read error: Docker responded with status code 404: No such container: agent-mnera-Engine-1");
  const auto requests = docker.requests();
  // Six logs calls made six requests, so each call is a single logs request with no container
  // listing before it.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[2],
            "GET /v1.45/containers/agent-mnera-engine-1/logs?follow=false&stdout=true&stderr=true"
            "&since=0&timestamps=false&tail=0");
  // The container name is percent-encoded in the path: "/" becomes %2F and "?" becomes %3F.
  EXPECT_EQ(requests[3],
            "GET /v1.45/containers/agent-mnera-a%2Fb%3Fc-1/logs?follow=false&stdout=true&stderr=true"
            "&since=0&timestamps=false&tail=10");
}

TEST(DockerView, ResourceUsageOfRunningContainersWithASample) {
  const json sample = {
      {"cpu_stats", {{"cpu_usage", {{"total_usage", 300}}}, {"system_cpu_usage", 2000}, {"online_cpus", 2}}},
      {"precpu_stats", {{"cpu_usage", {{"total_usage", 100}}}, {"system_cpu_usage", 1000}}},
      {"memory_stats", {{"usage", 104857600}}}};
  DockerStandin docker;
  auto engine = container("1", "agent-mnera-engine-1", "running");
  engine.stats = sample;
  docker.add_container(engine);
  auto broken = container("2", "agent-mnera-postgres-1", "running");  // no sample: the daemon fails
  docker.add_container(broken);
  auto stopped = container("3", "agent-mnera-redis-1", "exited");
  stopped.stats = sample;
  docker.add_container(stopped);
  auto odd = container("4", "agent-mnera-nats-1", "running");
  odd.stats = json{{"read", "no counters"}};
  docker.add_container(odd);

  EXPECT_EQ(answer_text(DockerView(docker.socket_path()).resource_usage()),
            R"(ok [{"name":"agent-mnera-engine-1","cpu_percent":40.0,"memory_mb":100.0}])");
  const auto requests = docker.requests();
  // One listing with all=false plus one stats request for each of the three running containers;
  // the exited redis container is never asked.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].substr(0, 48), "GET /v1.45/containers/json?all=false&size=false&");
  EXPECT_EQ(requests[1], "GET /v1.45/containers/" + std::string(64, '1') + "/stats?stream=false&one-shot=true");
  EXPECT_EQ(requests[3], "GET /v1.45/containers/" + std::string(64, '4') + "/stats?stream=false&one-shot=true");
}

TEST(DockerView, TheCommandsUseTheFixedSocketWhateverTheEnvironmentSays) {
  EXPECT_EQ(DockerView::socket_path_of(DOCKER_SOCKET_ADDRESS), "/var/run/docker.sock");
  EXPECT_EQ(DockerView::socket_path_of("unix://unix://npipe:///x"), "/x");
  std::error_code ec;
  // On a machine with a real daemon socket the commands would reach it, and the "Socket not found"
  // expectations could not hold.
  if (fs::exists("/var/run/docker.sock", ec)) GTEST_SKIP() << "a Docker daemon socket exists on this machine";
  DockerStandin docker;
  docker.add_container(container("1", "agent-mnera-engine-1", "running"));
  test::ScopedEnv env;
  // DOCKER_HOST points at a working DockerStandin, yet every command still reports the fixed
  // socket missing, and the DockerStandin records no request.
  env.set("DOCKER_HOST", docker.docker_host());
  const std::string not_found = "failed Failed to connect to Docker: Socket not found: /var/run/docker.sock";
  EXPECT_EQ(answer_text(docker_get_status()), not_found);
  EXPECT_EQ(answer_text(docker_get_logs("engine", 1)), not_found);
  EXPECT_EQ(answer_text(docker_get_resource_usage()), not_found);
  // Stack control is refused outright, whatever the environment.
  EXPECT_EQ(answer_text(docker_stack_control_refused()), "failed Docker stack is not available in production builds");
  EXPECT_TRUE(docker.requests().empty());
}

}  // namespace
}  // namespace mnera::shell::docker_view_test
