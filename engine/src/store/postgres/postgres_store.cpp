// PostgresMemoryStore: the pool of connections and the tables the store creates itself.
#include "store/postgres/postgres_store.h"

#include <fmt/format.h>
#include <pqxx/pqxx>

#include <algorithm>

#include "store/postgres/pg_pool.h"
#include "store/postgres/pg_sql.h"

namespace mnera {
namespace {

constexpr std::size_t MAX_CONNECTIONS = 5;
constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

std::chrono::milliseconds millis(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 1e9) * 1000.0));
}

PgWaitBounds wait_bounds(const MneraEngineSettings& settings) {
  PgWaitBounds bounds;
  bounds.connect = CONNECT_TIMEOUT;
  bounds.lock = millis(settings.postgres_lock_timeout_seconds);
  bounds.statement = millis(settings.postgres_statement_timeout_seconds);
  bounds.idle_in_transaction = millis(settings.postgres_idle_transaction_timeout_seconds);
  bounds.answer = millis(settings.postgres_answer_timeout_seconds);
  return bounds;
}

// The tables this store creates itself, in order, each with its indexes.
constexpr std::array<const char*, 6> ENGINE_TABLES{
    R"sql(
CREATE TABLE IF NOT EXISTS cache_metrics (
  scope text PRIMARY KEY,
  hit_count integer NOT NULL DEFAULT 0,
  miss_count integer NOT NULL DEFAULT 0,
  updated_at timestamp NOT NULL DEFAULT now()
))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS memory_shares (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  memory_id uuid NOT NULL,
  source_agent_id text NOT NULL,
  target_agent_id text NOT NULL,
  shared_at timestamptz NOT NULL DEFAULT now(),
  acknowledged_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_memory_shares_target ON memory_shares (target_agent_id)
  WHERE acknowledged_at IS NULL)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS context_artifacts (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  project_id uuid NOT NULL,
  content_digest text NOT NULL,
  media_type text NOT NULL,
  content text NOT NULL,
  byte_count integer NOT NULL,
  line_count integer NOT NULL,
  token_count integer NOT NULL,
  created_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  redaction_policy_version text NOT NULL,
  redaction_count integer NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS context_artifacts_project_digest_idx
  ON context_artifacts (project_id, content_digest))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS expansion_metrics (
  scope text PRIMARY KEY,
  expansion_count integer NOT NULL DEFAULT 0,
  total_latency_ms bigint NOT NULL DEFAULT 0,
  total_returned_tokens bigint NOT NULL DEFAULT 0,
  updated_at timestamp NOT NULL DEFAULT now()
))sql",
    R"sql(
CREATE TABLE IF NOT EXISTS artifact_sources (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  artifact_id uuid NOT NULL,
  project_id uuid NOT NULL,
  source_receipt_id text,
  source_run_id text,
  source_task_id text,
  source_attempt_number integer,
  recorded_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_artifact_sources_artifact_id ON artifact_sources (artifact_id))sql",
    // One row: the recall-answer generation that every engine on this database counts its memory
    // changes and drops in, and the generation that the last completed drop of the recall answers
    // reached (`cleaned`): recall answers are served only while the two are equal.
    R"sql(
CREATE TABLE IF NOT EXISTS recall_cache_generation (
  id integer PRIMARY KEY CHECK (id = 1),
  generation bigint NOT NULL
);
INSERT INTO recall_cache_generation (id, generation) VALUES (1, 0) ON CONFLICT (id) DO NOTHING;
ALTER TABLE recall_cache_generation ADD COLUMN IF NOT EXISTS cleaned bigint NOT NULL DEFAULT 0)sql",
};

// The advisory lock under which an engine creates its tables.
constexpr std::int64_t ENGINE_TABLES_LOCK = 0x6d6e657261;

PostgresMemoryStore::ProjectNaming default_naming() {
  return [](const std::string& raw) { return canonical_project_name(raw).name; };
}

}  // namespace

PostgresMemoryStore::PostgresMemoryStore(std::shared_ptr<const MneraEngineSettings> settings, ProjectNaming naming)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load())),
      naming_(naming ? std::move(naming) : default_naming()),
      threads_(MAX_CONNECTIONS) {}

PostgresMemoryStore::~PostgresMemoryStore() { threads_.join(); }

asio::any_io_executor PostgresMemoryStore::pool_executor() { return threads_.get_executor(); }

std::shared_ptr<PgPool> PostgresMemoryStore::ready_pool() {
  std::lock_guard lock(mutex_);
  if (!pool_) pool_ = PgPool::open(settings_->database_url, MAX_CONNECTIONS, wait_bounds(*settings_));
  // An engine table created in a transaction whose commit was lost is simply created again.
  for (std::size_t i = 0; i < ENGINE_TABLES.size(); ++i) {
    if (tables_ready_[i]) continue;
    auto lease = pool_->borrow();
    try {
      // Engines that start together on a fresh database would race in CREATE ... IF NOT EXISTS
      // (which is not safe against a concurrent creation): one at a time creates.
      pqxx::work tx(lease.connection());
      tx.exec("SELECT pg_advisory_xact_lock(" + std::to_string(ENGINE_TABLES_LOCK) + ")");
      tx.exec(ENGINE_TABLES[i]);
      tx.commit();
    } catch (const pqxx::in_doubt_error& e) {
      lease.discard();
      throw pg::NotCommitted(e.what());
    } catch (const pqxx::broken_connection&) {
      lease.discard();
      throw;
    }
    tables_ready_[i] = true;
  }
  return pool_;
}

namespace {

// Whether a database error means that the connection is gone (the server shut down or restarted,
// or the network failed) rather than that the statement was refused.
bool connection_lost(const pqxx::sql_error& e) {
  const std::string state = e.sqlstate();
  // 25P03: the server ended a session left idle inside a transaction for too long.
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03" || state == "25P03";
}

// Whether a statement ran out of its time: the lock bound (55P03) or the statement bound (57014).
// The statement changed nothing (a transaction it ran in is rolled back).
bool timed_out(const pqxx::sql_error& e) {
  const std::string state = e.sqlstate();
  return state == "55P03" || state == "57014";
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

void PostgresMemoryStore::on_connection(const std::function<void(pqxx::connection&)>& body) {
  // A connection that died before the operation's statements ran (or while it only read, or
  // before its transaction committed) changed nothing: the operation runs once more on a fresh
  // connection. One that died after a write outside a transaction leaves its outcome unknown, and
  // that is said, not guessed.
  for (int attempt = 0;; ++attempt) {
    std::optional<PgPool::Lease> lease;
    std::string lost;
    bool outcome_unknown = false;
    const PgWaitBounds bounds = wait_bounds(*settings_);
    // A lost commit may show as in progress until the server ends its silent session.
    const auto patience =
        std::max<std::chrono::milliseconds>(std::chrono::seconds(10), bounds.idle_in_transaction + bounds.answer);
    pg::Operation operation(
        [this] {
          std::shared_ptr<PgPool> pool;
          {
            std::lock_guard lock(mutex_);
            pool = pool_;
          }
          if (!pool) throw PgConnectError(unreachable_message(settings_->database_url, "the store was closed"));
          return pool->open_unpooled();
        },
        bounds.answer, patience);
    try {
      auto pool = ready_pool();
      lease.emplace(pool->borrow());
      body(lease->connection());
      return;
    } catch (const pqxx::in_doubt_error& e) {
      lost = e.what();
      outcome_unknown = true;
    } catch (const pqxx::broken_connection& e) {
      lost = e.what();
      outcome_unknown = operation.wrote_outside_transaction();
    } catch (const pg::NotCommitted& e) {
      lost = e.what();
    } catch (const pqxx::sql_error& e) {
      if (timed_out(e)) {
        throw StoreUnavailable("memory store unavailable: Postgres at " + database_address(settings_->database_url) +
                               " did not finish a statement in time (" +
                               plain_database_message(settings_->database_url, e.what()) + "; the bounds are " +
                               seconds_text(bounds.lock) + " waiting for a lock and " + seconds_text(bounds.statement) +
                               " for a statement); nothing of it was kept, try again");
      }
      if (!connection_lost(e)) throw;
      lost = e.what();
      outcome_unknown = operation.wrote_outside_transaction();
    }
    if (lease) lease->discard();
    if (attempt == 0 && !outcome_unknown) continue;
    if (outcome_unknown) {
      throw StoreOutcomeUnknown(
          unreachable_message(settings_->database_url, lost, "whether the last change was made is not known"));
    }
    throw StoreUnavailable(unreachable_message(settings_->database_url, lost));
  }
}

Task<void> PostgresMemoryStore::connect() {
  auto job = [](pqxx::connection&) {};
  co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::close() {
  auto job = [this] {
    std::shared_ptr<PgPool> pool;
    {
      std::lock_guard lock(mutex_);
      pool = std::move(pool_);
      tables_ready_.fill(false);
    }
    // Idle connections close here; borrowed ones when their operation gives them back.
  };
  co_await run_on(pool_executor(), std::move(job));
}

}  // namespace mnera
