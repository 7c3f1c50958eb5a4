// The engine program end to end: start-up, probes, shutdown and the watch of the desktop shell.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/http/application.h"
#include "common/db.h"

#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace mnera::test {
namespace {

std::uint16_t listening_port(const std::string& out) {
  auto at = out.find("Listening on http://");
  auto end = out.find('\n', at);
  auto colon = out.rfind(':', end);
  return static_cast<std::uint16_t>(std::stoul(out.substr(colon + 1, end - colon - 1)));
}

long long file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<long long>(size);
}

// A connection of the test's own that has read the database: while it is open, SQLite keeps the
// -wal file when the engine's last connection closes, so only a checkpoint of the engine's own
// can leave it empty.
class WalReader {
 public:
  explicit WalReader(const fs::path& db) : db_(db.string(), /*wal=*/false, SQLITE_OPEN_READONLY) {
    auto st = db_.prepare("SELECT count(*) FROM sqlite_master");
    st.step();
  }

 private:
  Db db_;
};

// Descriptors the process holds open.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// The engine program started with `args` and exactly the environment `env` (plus PATH, HOME, a
// data folder under `home` and no discovery peers).
Process start_engine(const TempDir& home, std::vector<std::string> args, std::map<std::string, std::string> env) {
  ProcessOptions spawn;
  spawn.argv = {bin_path("mnera-engine")};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.inherit_env = false;
  spawn.env = std::move(env);
  spawn.env["PATH"] = "/usr/bin:/bin";
  spawn.env["HOME"] = home.path().string();
  spawn.env["MNERA_DATA_DIR"] = home.file("data");
  spawn.env["MNERA_DISCOVERY_PEERS"] = "";
  spawn.cwd = home.path();
  spawn.stderr_mode = Output::capture;
  return Process::spawn(std::move(spawn));
}

TEST(EngineLifespan, SigtermExitsCleanlyWithTheWalCheckpointed) {
  EngineProcess engine;
  auto status = http_call(engine.port(), "GET", "/api/v1/status");
  ASSERT_EQ(status.status, 200) << status.body;
  fs::path db = fs::path(engine.data_dir()) / "mnera.db";
  ASSERT_TRUE(fs::exists(db));
  WalReader reader(db);
  auto ended = engine.stop();
  EXPECT_TRUE(ended.ok()) << "exited=" << ended.exited << " code=" << ended.code << " signal=" << ended.signal << "\n"
                          << engine.stderr_text();
  EXPECT_EQ(file_size_or_zero(fs::path(engine.data_dir()) / "mnera.db-wal"), 0);
}

TEST(EngineLifespan, ExitsWithCodeZeroWhenTheShellIsGone) {
  auto shell = Process::spawn({.argv = {"sleep", "600"}, .stdout_mode = Output::discard});
  EngineProcess engine({.env = {{"MNERA_PARENT_PID", std::to_string(shell.pid())}}});
  ASSERT_EQ(http_call(engine.port(), "GET", "/api/v1/status").status, 200);
  WalReader reader(fs::path(engine.data_dir()) / "mnera.db");
  shell.kill();
  ASSERT_TRUE(shell.wait_for(std::chrono::seconds(5)).has_value());
  // The watch polls every 5 seconds; allow for that plus closing. No signal is sent to the engine.
  auto ended = engine.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value()) << "the engine outlived its shell";
  EXPECT_TRUE(ended->ok()) << "exited=" << ended->exited << " code=" << ended->code << " signal=" << ended->signal;
  EXPECT_NE(engine.stderr_text().find("Desktop shell (pid " + std::to_string(shell.pid()) + ") is gone"),
            std::string::npos)
      << engine.stderr_text();
  EXPECT_EQ(file_size_or_zero(fs::path(engine.data_dir()) / "mnera.db-wal"), 0);
}

TEST(EngineProbes, HealthReadyAndStatusFollowTheModelService) {
  ModelStandin standin;
  EngineProcess engine({.tollvex_endpoint_file = standin.endpoint_file()});

  auto health = http_call(engine.port(), "GET", "/health");
  ASSERT_EQ(health.status, 200);
  auto h = health.json();
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["service"], "mnera-engine");
  EXPECT_EQ(h["tollvex_healthy"], true);
  EXPECT_EQ(health.body.substr(0, 40), R"({"status":"ok","service":"mnera-engine",)");

  auto ready = http_call(engine.port(), "GET", "/ready");
  EXPECT_EQ(ready.status, 200) << ready.body;
  auto r = ready.json();
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["checks"]["embeddings"]["ok"], true);
  for (auto name : {"sqlite", "vectors", "tollvex", "disk"}) EXPECT_EQ(r["checks"][name]["healthy"], true) << name;

  auto status = http_call(engine.port(), "GET", "/api/v1/status");
  ASSERT_EQ(status.status, 200);
  auto s = status.json();
  EXPECT_EQ(s["healthy"], true);
  EXPECT_EQ(s["version"], version_file_text());
  EXPECT_TRUE(s["stats"].contains("memory_count"));
  EXPECT_TRUE(s["active_agents"].is_array());
  EXPECT_TRUE(s["services"]["disk"]["latency_ms"].is_null());
  EXPECT_TRUE(s["services"]["sqlite"]["latency_ms"].is_number_integer());
  EXPECT_EQ(status.body.find(R"({"healthy":true,"version":")" + version_file_text() + R"(","uptime_seconds":)"), 0u)
      << status.body;

  standin.stop();
  health = http_call(engine.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json()["status"], "degraded");
  EXPECT_EQ(health.json()["tollvex_healthy"], false);
  ready = http_call(engine.port(), "GET", "/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.json()["ready"], false);
  EXPECT_EQ(ready.json()["checks"]["tollvex"]["healthy"], false);
  status = http_call(engine.port(), "GET", "/api/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["healthy"], false);
}

TEST(EngineProbes, WithoutAModelServiceOnlyTheLocalServicesAreProbed) {
  EngineProcess engine;
  auto body = http_call(engine.port(), "GET", "/api/v1/status").body;
  // Probe order is part of the answer: sqlite, vectors, disk, and no model service.
  auto sqlite = body.find(R"("services":{"sqlite":)");
  auto vectors = body.find(R"("vectors":)");
  auto disk = body.find(R"("disk":)");
  EXPECT_NE(sqlite, std::string::npos) << body;
  EXPECT_LT(sqlite, vectors);
  EXPECT_LT(vectors, disk);
  EXPECT_EQ(body.find(R"("tollvex":)"), std::string::npos);
  auto ready = http_call(engine.port(), "GET", "/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.json()["ready"], false);
  EXPECT_EQ(ready.json()["checks"]["embeddings"]["ok"], false);
}

// Port choice: the argument, else MNERA_ENGINE_PORT, else 9090.
TEST(EngineCommandLine, PortComesFromTheArgumentOrTheEnvironment) {
  TempDir home;
  auto start = [&](std::vector<std::string> args, std::map<std::string, std::string> env) {
    return start_engine(home, std::move(args), std::move(env));
  };
  {
    // Without an argument MNERA_ENGINE_PORT (0: any free port) is used.
    auto engine = start({}, {{"MNERA_ENGINE_PORT", "0"}});
    ASSERT_TRUE(wait_until([&] { return engine.stdout_text().find('\n') != std::string::npos || !engine.running(); },
                           std::chrono::seconds(60)));
    auto port = listening_port(engine.stdout_text());
    EXPECT_EQ(http_call(port, "GET", "/health").status, 200);
    auto ended = engine.stop();
    EXPECT_TRUE(ended.ok()) << "exited=" << ended.exited << " code=" << ended.code << " signal=" << ended.signal << "\n"
                            << engine.stderr_text();
  }
  {
    auto engine = start({}, {{"MNERA_ENGINE_PORT", "ninety"}});
    auto ended = engine.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->ok());
    EXPECT_NE(engine.stderr_text().find("MNERA_ENGINE_PORT"), std::string::npos);
  }
}

// Asked for its help or its version, the program answers on standard output and ends at once,
// wherever the switch stands, without binding a port or creating its data folder.
TEST(EngineCommandLine, HelpAndVersionAnswerAndEnd) {
  const struct {
    std::vector<std::string> args;
    std::string starts;
  } cases[] = {
      {{"--help"}, "Usage: mnera-engine [PORT]\n"},
      {{"-h"}, "Usage: mnera-engine [PORT]\n"},
      {{"0", "--help"}, "Usage: mnera-engine [PORT]\n"},
      {{"--version"}, "mnera-engine " + version_file_text() + "\n"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto engine = start_engine(home, c.args, {{"MNERA_ENGINE_PORT", "0"}});
    auto ended = engine.wait_for(std::chrono::seconds(20));
    if (!ended) engine.stop();
    ASSERT_TRUE(ended.has_value()) << c.args.back() << ": still running\n" << engine.stdout_text();
    EXPECT_TRUE(ended->ok()) << c.args.back() << "\n" << engine.stderr_text();
    EXPECT_TRUE(engine.stdout_text().starts_with(c.starts)) << engine.stdout_text();
    EXPECT_EQ(engine.stdout_text().find("Listening on"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.file("data"))) << c.args.back();
  }
}

// A peer stand-in whose health probe, made by the engine during start-up, creates the file at
// `db_path` (an empty file is an empty SQLite database; one that exists is left as it is) and then
// answers that it is down.
std::unique_ptr<TestServer> peer_creating_database(const std::string& db_path) {
  Router router;
  router.get("/health", [db_path](Request&) -> Task<Response> {
    std::ofstream(db_path, std::ios::app);
    co_return Response::json({{"status", "down"}}, 503);
  });
  return std::make_unique<TestServer>(
      std::make_shared<Application>(
          std::move(router), AccessPolicy(std::nullopt, AccessPolicy::parse_cors_origins(std::nullopt), "127.0.0.1")),
      std::make_shared<EventBroadcaster>());
}

TEST(EngineLifespan, LaunchBackupCopiesAnExistingDatabaseOnce) {
  TempDir data;
  auto backups = data.file("backups/auto");
  {
    // A fresh data folder has no database to copy, even when the file is there before the backup
    // thread looks: here a peer probed during start-up creates it before the backup starts.
    auto db = data.file("data/mnera.db");
    auto peer = peer_creating_database(db);
    EngineProcess first({.env = {{"HALVORN_DB_BACKUPS", backups},
                                 {"MNERA_DISCOVERY_PEERS", "file-maker=" + std::to_string(peer->port())},
                                 {"MNERA_DISCOVERY_GATEWAY_HOST", "127.0.0.1"}},
                         .data_dir = data.file("data")});
    // Nothing else makes the file before the first request.
    ASSERT_TRUE(wait_until([&] { return fs::exists(db); }, std::chrono::seconds(120)))
        << "the start-up probe did not reach the peer";
    ASSERT_EQ(http_call(first.port(), "GET", "/api/v1/status").status, 200);
    auto heartbeat = post_json(first.port(), "/api/v1/agents/heartbeat",
                               {{"id", "backup-probe"}, {"agent_type", "test"}, {"display_name", "Backup probe"}});
    ASSERT_EQ(heartbeat.status, 204) << heartbeat.body;
    EXPECT_TRUE(first.stop().ok());
    EXPECT_FALSE(fs::exists(backups) && !fs::is_empty(backups)) << "a backup of a database that did not exist yet";
  }
  EngineProcess second({.env = {{"HALVORN_DB_BACKUPS", backups}}, .data_dir = data.file("data")});
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        for (auto& entry : fs::directory_iterator(backups, ec))
          if (entry.path().extension() == ".db") return true;
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(second.stop().ok());
  int copies = 0;
  for (auto& entry : fs::directory_iterator(backups)) {
    EXPECT_EQ(entry.path().extension(), ".db") << entry.path();
    ++copies;
    // The copy holds what the first run wrote, not an empty file.
    Db copy(entry.path().string(), /*wal=*/false, SQLITE_OPEN_READONLY);
    auto st = copy.prepare("SELECT count(*) FROM agents");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 1) << entry.path();
  }
  EXPECT_EQ(copies, 1);
}

TEST(EngineLifespan, PortInUseEndsStartUpAtOnce) {
  // A listener of the test's own holds the port.
  LoopbackListener holder;
  std::string port = std::to_string(holder.port());

  auto shell = Process::spawn({.argv = {"sleep", "600"}, .stdout_mode = Output::discard});
  // Without and with the shell watch (whose task used to outlive the failed start-up).
  for (auto env : std::vector<std::map<std::string, std::string>>{
           {}, {{"MNERA_PARENT_PID", std::to_string(shell.pid())}, {"MNERA_WAL_CHECKPOINT_SECONDS", "1"}}}) {
    SCOPED_TRACE(env.empty() ? "no shell" : "shell watch");
    TempDir home;
    auto engine = start_engine(home, {port}, env);
    auto ended = engine.wait_for(std::chrono::seconds(15));
    ASSERT_TRUE(ended.has_value()) << "the engine hangs after a failed start-up\n" << engine.stderr_text();
    EXPECT_TRUE(ended->exited) << "signal " << ended->signal;
    EXPECT_NE(ended->code, 0);
    EXPECT_NE(engine.stderr_text().find("Port " + port + " on 127.0.0.1 is already taken"), std::string::npos)
        << engine.stderr_text();
  }
}

TEST(EngineProbes, WithoutSqliteVecStatusShowsTheVectorStoreUnhealthy) {
  // A copy of the program with no vec0.so beside it.
  TempDir install;
  auto program = install.path() / "mnera-engine";
  fs::copy_file(bin_path("mnera-engine"), program);
  EngineProcess engine({.executable = program.string()});

  auto status = http_call(engine.port(), "GET", "/api/v1/status");
  ASSERT_EQ(status.status, 200) << status.body;
  auto s = status.json();
  EXPECT_EQ(s["healthy"], false);
  EXPECT_EQ(s["services"]["vectors"]["healthy"], false);
  EXPECT_NE(s["services"]["vectors"]["error"].get<std::string>().find("vec0.so"), std::string::npos)
      << s["services"]["vectors"];
  EXPECT_EQ(s["services"]["sqlite"]["healthy"], true);
  // Not counted, so unknown rather than none.
  EXPECT_TRUE(s["stats"]["qdrant_vector_count"].is_null()) << s["stats"];

  auto ready = http_call(engine.port(), "GET", "/ready");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(ready.json()["checks"]["vectors"]["healthy"], false);
}

TEST(EngineLifespan, UnusableDatabaseFileLeaksNoDescriptors) {
  TempDir data;
  {
    std::ofstream garbage(data.file("mnera.db"), std::ios::binary);
    for (int i = 0; i < 512; ++i) garbage << "this is not a database file ";
  }
  EngineProcess engine({.data_dir = data.path().string()});
  auto requests = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto reply = post_json(engine.port(), "/api/v1/get", {{"memory_id", "m"}});
      EXPECT_GE(reply.status, 400) << reply.body;
    }
  };
  requests(3);
  std::size_t before = open_descriptors(engine.pid());
  requests(30);
  // Each failed open used to keep its descriptor; a few sockets may still be closing.
  EXPECT_LE(open_descriptors(engine.pid()), before + 3);
  EXPECT_EQ(http_call(engine.port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace mnera::test
