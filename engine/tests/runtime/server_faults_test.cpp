// The engine program in server mode when the network or a service fails at the worst moment: a
// commit whose answer is lost as Postgres becomes unreachable, a connection that goes silent
// inside a transaction, a vector index that accepts and never answers, rows left without vectors.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>

#include "common/ids.h"
#include "core/config.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/pg_relay.h"
#include "support/pg_test_database.h"
#include "support/process.h"
#include "support/qdrant_standin.h"
#include "support/silent_peer.h"
#include "support/test_servers.h"
#include "transfer/archive_test_util.h"
#include "vectors/qdrant_store.h"

namespace mnera::test {
namespace {

using json = nlohmann::json;
using Env = std::map<std::string, std::string>;

class ServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    MNERA_REQUIRE_TEST_DATABASE(database_url);
    database_ = std::make_unique<PgTestDatabase>(database_url);
    qdrant_ = std::make_unique<QdrantStandin>();
    model_ = std::make_unique<ModelStandin>();
  }

  // An engine on the test services; `env` adds or replaces settings (DATABASE_URL, say).
  std::unique_ptr<EngineProcess> start_engine(const Env& env = {}, bool wait_until_listening = true) {
    EngineProcessOptions options;
    options.tollvex_endpoint_file = model_->endpoint_file();
    options.env = {
        {"MNERA_BACKEND", "server"},
        {"DATABASE_URL", database_->url()},
        {"QDRANT_URL", qdrant_->base_url()},
        // No Redis: the memory cache's outage costs cache entries only.
        {"REDIS_URL", "redis://127.0.0.1:1/0"},
        {"MNERA_ENGINE_ENABLE_CONSUMERS", "false"},
    };
    for (const auto& [name, value] : env) options.env[name] = value;
    options.wait_until_listening = wait_until_listening;
    return std::make_unique<EngineProcess>(std::move(options));
  }

  static HttpReply remember(const EngineProcess& engine, const std::string& text) {
    return post_json(engine.port(), "/api/v1/remember", {{"content", text}, {"type", "fact"}});
  }

  std::string memory_id_of(const std::string& text) const {
    return database_->query("SELECT id::text FROM memories WHERE content = '" + text + "'");
  }
  std::string copies_of(const std::string& text) const {
    return database_->query("SELECT count(*) FROM memories WHERE content = '" + text + "'");
  }
  bool has_vector(const std::string& memory_id) const {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->qdrant_url = qdrant_->base_url();
    QdrantMemoryStore index(settings);
    return run_sync(index.get_memory_embedding(memory_id)).has_value();
  }

  std::unique_ptr<PgTestDatabase> database_;
  std::unique_ptr<QdrantStandin> qdrant_;
  std::unique_ptr<ModelStandin> model_;
};

// The commit reaches Postgres, its answer is lost, and Postgres cannot be reached to ask what
// became of it: the memory may be stored, so its vector stays, and the answer says that the
// outcome is not known and that the same write may be repeated; the repeat finds the memory.
TEST_F(ServerFaults, AWriteWhoseOutcomeIsUnknownKeepsItsVectorAndSaysThatARepeatIsSafe) {
  CommitCutter relay(database_->url());
  auto engine = start_engine({{"DATABASE_URL", relay.url()}});
  expect_json(remember(*engine, "Connected before the outage"), 200, "remember");

  const std::string text = "The release train leaves on Thursdays";
  relay.arm(CommitCutter::Cut::after_the_server_has_it_then_refuse);
  HttpReply cut = remember(*engine, text);
  ASSERT_TRUE(relay.cut_made()) << cut.body;
  ASSERT_EQ(cut.status, 503) << cut.body << engine->stderr_text();
  const std::string detail = cut.json()["detail"];
  EXPECT_EQ(detail.rfind("memory store unavailable: cannot reach Postgres at ", 0), 0u) << detail;
  EXPECT_NE(detail.find("whether the last change was made is not known"), std::string::npos) << detail;
  EXPECT_NE(detail.find("Repeating the same write is safe"), std::string::npos) << detail;

  // The server made the commit: the row is there, and recall by meaning can find it.
  const std::string memory_id = memory_id_of(text);
  ASSERT_FALSE(memory_id.empty());
  EXPECT_TRUE(has_vector(memory_id));

  relay.stop_refusing();
  json again = expect_json(remember(*engine, text), 200, "remember again");
  EXPECT_EQ(again["id"], memory_id);
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(copies_of(text), "1");
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// A memory row without a vector (an older engine removed the vector of a write whose answer was
// lost) is found by the upkeep of the index once the engine listens, and given its vector.
TEST_F(ServerFaults, RowsWithoutVectorsAreGivenTheirVectorsOnceTheEngineListens) {
  auto engine = start_engine();
  const std::string text = "Backups are verified every Monday";
  const std::string memory_id = expect_json(remember(*engine, text), 200, "remember")["id"];
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();

  auto settings = std::make_shared<MneraEngineSettings>();
  settings->qdrant_url = qdrant_->base_url();
  QdrantMemoryStore index(settings);
  run_sync(index.delete_memory_embeddings({memory_id}));
  ASSERT_FALSE(has_vector(memory_id));

  auto restarted = start_engine();
  EXPECT_TRUE(wait_until([&] { return has_vector(memory_id); }, std::chrono::seconds(60))) << restarted->stderr_text();
  json recalled = expect_json(post_json(restarted->port(), "/api/v1/recall", {{"query", "when are backups verified"}}),
                              200, "recall");
  ASSERT_FALSE(recalled["memories"].empty()) << recalled.dump();
  EXPECT_EQ(recalled["memories"][0]["content"], text);
  EXPECT_EQ(recalled["retrieval_mode"], "semantic");
  EXPECT_TRUE(restarted->stop().ok()) << restarted->stderr_text();
}

// One engine's connection goes silent at a COMMIT (nothing closed: a dropped route). Its session
// holds the row that every memory change updates; another engine's write waits no longer than the
// lock bound and is answered 503, the server ends the silent session within its idle bound, and
// the silent engine's own write gives up waiting, learns that nothing was committed and stores it.
TEST_F(ServerFaults, ASilentConnectionAtACommitHoldsOtherWritesOnlyWithinTheBounds) {
  const Env bounds = {{"MNERA_PG_LOCK_TIMEOUT_SECONDS", "1"},
                      {"MNERA_PG_IDLE_TRANSACTION_TIMEOUT_SECONDS", "3"},
                      {"MNERA_PG_ANSWER_TIMEOUT_SECONDS", "3"}};
  CommitCutter relay(database_->url());
  Env through_relay = bounds;
  through_relay["DATABASE_URL"] = relay.url();
  auto silent = start_engine(through_relay);
  auto other = start_engine(bounds);
  expect_json(remember(*silent, "The silent engine is connected"), 200, "remember");
  expect_json(remember(*other, "The other engine is connected"), 200, "remember");

  relay.arm(CommitCutter::Cut::silent);
  const std::string held = "Written as the route went silent";
  auto held_reply = std::async(std::launch::async, [&] { return remember(*silent, held); });
  ASSERT_TRUE(wait_until([&] { return relay.cut_made(); }, std::chrono::seconds(60)));

  const auto asked = std::chrono::steady_clock::now();
  const std::string waiting = "Written while the other session holds the row";
  HttpReply waited = remember(*other, waiting);
  const auto waited_for = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(waited_for, std::chrono::seconds(20));
  ASSERT_EQ(waited.status, 503) << waited.body;
  const std::string detail = waited.json()["detail"];
  EXPECT_EQ(detail.rfind("memory store unavailable: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("lock"), std::string::npos) << detail;
  EXPECT_EQ(copies_of(waiting), "0");

  HttpReply stored = held_reply.get();
  EXPECT_EQ(stored.status, 200) << stored.body << silent->stderr_text();
  EXPECT_EQ(copies_of(held), "1");
  EXPECT_EQ(database_->query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND state LIKE 'idle in transaction%'"),
            "0");
  expect_json(remember(*other, waiting), 200, "remember again");
  EXPECT_EQ(copies_of(waiting), "1");
  EXPECT_TRUE(other->stop().ok()) << other->stderr_text();
  EXPECT_TRUE(silent->stop().ok()) << silent->stderr_text();
}

// An archive of `count` memories of the default project, without vectors.
std::string memory_archive(int count) {
  std::string memories;
  for (int i = 0; i < count; ++i) {
    const std::string content = "Imported memory number " + std::to_string(i);
    StoredMemoryRecord m;
    m.id = uuid4();
    m.content = content;
    m.content_hash = sha256_hex(content);
    m.memory_type = "fact";
    m.source_agent = "archive";
    m.project_id = DEFAULT_PROJECT_ID;
    m.embedding_id = m.id;
    m.created_at = "2026-03-01T10:00:00Z";
    m.updated_at = m.created_at;
    memories += m.to_json().dump() + "\n";
  }
  const std::string checksums = sha256_hex(memories) + "  memories.jsonl\n" + sha256_hex("") + "  projects.jsonl\n" +
                                sha256_hex("") + "  audit_runs.jsonl\n";
  const std::string manifest =
      R"({"schema_version":"1.0.0","mnera_version":"0.3.1","created_at":"2026-01-01T00:00:00Z",)"
      R"("source":{"host":"h","postgres_version":"unknown","exporter":"cli"},"scope":{},"counts":{},"encryption":null})";
  return make_tar({{"mnerapack/manifest.json", manifest},
                   {"mnerapack/memories.jsonl", memories},
                   {"mnerapack/projects.jsonl", ""},
                   {"mnerapack/checksums.sha256", checksums}});
}

HttpReply import_archive(const EngineProcess& engine, const std::string& archive) {
  return post_archive(engine.port(), "/api/v1/import?dry_run=false", archive);
}

// An import cut by an outage of Postgres says how many of its memories were stored before it; the
// same import once Postgres is back stores the rest.
TEST_F(ServerFaults, AnImportCutByAnOutageSaysHowManyMemoriesWereStored) {
  CommitCutter relay(database_->url());
  auto engine = start_engine({{"DATABASE_URL", relay.url()}});
  expect_json(remember(*engine, "Connected before the import"), 200, "remember");
  const int total = 40;
  const std::string archive = memory_archive(total);

  relay.arm(CommitCutter::Cut::after_the_server_has_it_then_refuse, 10);
  HttpReply cut = import_archive(*engine, archive);
  ASSERT_TRUE(relay.cut_made()) << cut.body;
  ASSERT_EQ(cut.status, 503) << cut.body;
  const std::string detail = cut.json()["detail"];
  EXPECT_EQ(detail.rfind("memory store unavailable: cannot reach Postgres at ", 0), 0u) << detail;
  std::smatch said;
  ASSERT_TRUE(
      std::regex_search(detail, said, std::regex(R"((\d+) memories of the archive were stored before the failure)")))
      << detail;
  const int stored = std::stoi(said[1]);
  const int held = std::stoi(database_->query("SELECT count(*) FROM memories WHERE source_agent = 'archive'"));
  EXPECT_GE(stored, 1) << detail;
  // A row whose commit was made but not answered is there without being counted.
  EXPECT_LE(stored, held) << detail;
  EXPECT_LT(held, total);

  relay.stop_refusing();
  json again = expect_json(import_archive(*engine, archive), 200, "import again");
  EXPECT_EQ(again["inserted"]["memories"].get<int>() + again["skipped"]["memories"].get<int>(), total) << again.dump();
  EXPECT_EQ(again["skipped"]["memories"], held) << again.dump();
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories WHERE source_agent = 'archive'"), std::to_string(total));
  EXPECT_TRUE(engine->stop().ok()) << engine->stderr_text();
}

// An engine killed between a write's vector and its row (its COMMIT never reached Postgres) leaves
// a vector without a row; the next engine's upkeep removes it once the grace has passed.
TEST_F(ServerFaults, AVectorLeftWithoutItsRowByAKillIsSweptAfterTheNextStart) {
  CommitCutter relay(database_->url());
  auto killed = start_engine({{"DATABASE_URL", relay.url()}});
  expect_json(remember(*killed, "Stored before the kill"), 200, "remember");
  auto settings = std::make_shared<MneraEngineSettings>();
  settings->qdrant_url = qdrant_->base_url();
  QdrantMemoryStore index(settings);
  const auto before = run_sync(index.memory_vector_ids());
  ASSERT_EQ(before.size(), 1u);

  relay.arm(CommitCutter::Cut::silent);
  auto lost = std::async(std::launch::async, [&] {
    try {
      return remember(*killed, "Written as the engine was killed").status;
    } catch (const std::exception&) {
      return 0;  // the connection ended without an answer
    }
  });
  ASSERT_TRUE(wait_until([&] { return relay.cut_made(); }, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  killed->wait_for(std::chrono::seconds(60));
  lost.get();
  auto left = run_sync(index.memory_vector_ids());
  ASSERT_EQ(left.size(), 2u) << "the killed write left no vector";
  const std::string orphan = left[0] == before[0] ? left[1] : left[0];

  auto next = start_engine({{"MNERA_VECTOR_ORPHAN_GRACE_SECONDS", "1"}, {"MNERA_VECTOR_UPKEEP_INTERVAL_SECONDS", "1"}});
  EXPECT_TRUE(wait_until([&] { return run_sync(index.memory_vector_ids()) == before; }, std::chrono::seconds(60)))
      << next->stderr_text();
  EXPECT_EQ(database_->query("SELECT count(*) FROM memories WHERE id::text = '" + orphan + "'"), "0");
  EXPECT_TRUE(next->stop().ok()) << next->stderr_text();
}

// A vector index that accepts connections and never answers holds up neither the start nor the
// stop: the engine listens, and a stop while its upkeep waits on the index ends it promptly.
TEST_F(ServerFaults, AStopWhileTheVectorIndexHangsEndsTheEnginePromptly) {
  for (bool listening_first : {false, true}) {
    SCOPED_TRACE(listening_first ? "stopped once listening" : "stopped as soon as it calls the index");
    SilentPeer index;
    auto engine = start_engine({{"QDRANT_URL", "http://127.0.0.1:" + std::to_string(index.port())}}, listening_first);
    ASSERT_TRUE(index.wait_for_caller(std::chrono::seconds(60))) << engine->stderr_text();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(engine->pid(), SIGTERM), 0);
    auto ended = engine->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended.has_value()) << "still running 10 s after the stop\n" << engine->stderr_text();
    EXPECT_TRUE(ended->ok()) << engine->stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace mnera::test
