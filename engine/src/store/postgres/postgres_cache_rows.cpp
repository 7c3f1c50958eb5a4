// PostgresMemoryStore: statistics and semantic-cache rows.
#include "store/postgres/postgres_store.h"

#include <pqxx/pqxx>

#include "store/postgres/pg_rows.h"
#include "store/postgres/pg_sql.h"

namespace mnera {
namespace pg {
namespace {

const std::string CACHE_COLUMNS =
    "id::text, query_hash, query_text, response_text, embedding_id, model, "
    "context_depth, hit_count, " +
    pg::time_text("created_at") + ", " + pg::time_text("expires_at");

}  // namespace
}  // namespace pg

Task<MneraStatsModel> PostgresMemoryStore::get_mnera_stats() {
  auto job = [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    auto scope = p.add(pg::METRICS_SCOPE);
    auto sql = std::string(
                   "SELECT (SELECT COUNT(*) FROM memories), "
                   "(SELECT COUNT(*) FROM memories WHERE is_archived), "
                   "(SELECT COUNT(*) FROM semantic_cache WHERE expires_at > ") +
               pg::NOW_UTC +
               "), "
               "(SELECT COALESCE(SUM(hit_count), 0) FROM semantic_cache WHERE expires_at > " +
               pg::NOW_UTC +
               "), "
               "(SELECT COALESCE(SUM(hit_count), 0) FROM cache_metrics WHERE scope = " +
               scope +
               "), "
               "(SELECT COALESCE(SUM(miss_count), 0) FROM cache_metrics WHERE scope = " +
               scope +
               "), "
               "(SELECT COUNT(*) FROM projects), "
               "(SELECT COUNT(*) FROM agents WHERE last_seen > " +
               pg::ACTIVE_AGENT_CUTOFF + ")";
    auto row = pg::exec(tx, sql, p)[0];
    MneraStatsModel stats;
    stats.memory_count = row[0].as<std::int64_t>();
    stats.archived_memory_count = row[1].as<std::int64_t>();
    stats.cache_entry_count = row[2].as<std::int64_t>();
    auto entry_hits = row[3].as<std::int64_t>();
    auto hits = row[4].as<std::int64_t>();
    auto misses = row[5].as<std::int64_t>();
    if (hits + misses > 0) {
      stats.cache_hit_rate = pg::hit_rate(hits, misses);
    } else if (stats.cache_entry_count + entry_hits > 0) {
      stats.cache_hit_rate = pg::hit_rate(entry_hits, stats.cache_entry_count);
    }
    stats.project_count = row[6].as<std::int64_t>();
    stats.agent_count = row[7].as<std::int64_t>();
    return stats;
  };
  co_return co_await with_connection(std::move(job));
}

Task<CacheStatsResponse> PostgresMemoryStore::get_cache_stats() {
  auto job = [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    CacheStatsResponse stats;
    auto live =
        pg::exec(tx, "SELECT COUNT(*), " + pg::time_text("MIN(created_at)") + ", " + pg::time_text("MAX(created_at)") +
                         " FROM semantic_cache WHERE expires_at > " + pg::NOW_UTC)[0];
    stats.total_entries = live[0].as<std::int64_t>();
    stats.oldest_entry_at = pg::opt_wire_time(live[1]);
    stats.newest_entry_at = pg::opt_wire_time(live[2]);
    pg::Params p;
    auto counters =
        pg::exec(tx, "SELECT hit_count, miss_count FROM cache_metrics WHERE scope = " + p.add(pg::METRICS_SCOPE), p);
    if (!counters.empty()) {
      stats.hit_count = counters[0][0].as<std::int64_t>();
      stats.miss_count = counters[0][1].as<std::int64_t>();
    }
    stats.hit_rate = pg::hit_rate(stats.hit_count, stats.miss_count);
    return stats;
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::record_cache_lookup(bool hit, std::string happened_at) {
  pg::Params p;
  auto sql = "INSERT INTO cache_metrics (scope, hit_count, miss_count, updated_at) VALUES (" +
             p.add(pg::METRICS_SCOPE) + ", " + p.add(hit ? 1 : 0) + ", " + p.add(hit ? 0 : 1) + ", " +
             p.add(pg::utc_time(happened_at)) +
             "::timestamp) ON CONFLICT (scope) DO UPDATE SET hit_count = cache_metrics.hit_count + excluded.hit_count, "
             "miss_count = cache_metrics.miss_count + excluded.miss_count, updated_at = excluded.updated_at";
  auto job = [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

Task<std::vector<std::string>> PostgresMemoryStore::invalidate_recall_cache(std::optional<std::string>) {
  // Every drop writes the one generation row, so drops asked for at once would run one after the
  // other. A drop that starts after a caller asked covers that caller's change as well as its own:
  // those who ask while one runs share the next. The ids of the deleted answers go to the caller
  // that ran the drop, which removes their vectors.
  auto drop = [this]() -> Task<std::vector<std::string>> {
    auto job = [](pqxx::connection& c) {
      // The generation first: a store that holds it is waited for, and its row is then deleted
      // here; one that comes later sees the new generation and writes nothing. Once this commits,
      // no answer from before it is left, and the answers are served again.
      pqxx::work tx(c);
      std::string xid = pg::exec(tx,
                                 "UPDATE recall_cache_generation SET generation = generation + 1, "
                                 "cleaned = generation + 1 WHERE id = 1 RETURNING txid_current()::text")[0][0]
                            .c_str();
      pg::Params p;
      auto rows = pg::exec(
          tx, "DELETE FROM semantic_cache WHERE model LIKE " + p.add(pg::RECALL_MODEL_PATTERN) + " RETURNING id::text",
          p);
      std::vector<std::string> ids;
      for (const auto& row : rows) ids.push_back(row[0].c_str());
      pg::commit(tx, std::move(xid));
      return ids;
    };
    co_return co_await with_connection(std::move(job));
  };
  co_return co_await drops_.join(std::move(drop));
}

Task<std::int64_t> PostgresMemoryStore::recall_answers_generation() {
  auto job = [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return pg::exec(tx, "SELECT generation FROM recall_cache_generation WHERE id = 1")[0][0].as<std::int64_t>();
  };
  co_return co_await with_connection(std::move(job));
}

namespace pg {
namespace {

// The upsert of a cache entry, answering the id of the row that holds its query hash.
std::string upsert_cache_sql(const SemanticCacheEntry& entry, Params& p) {
  return "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, embedding_id, model, "
         "context_depth, hit_count, created_at, expires_at) VALUES (" +
         p.add(entry.id) + "::uuid, " + p.add(entry.query_hash) + ", " + p.add(entry.query_text) + ", " +
         p.add(entry.response_text) + ", " + p.add(entry.embedding_id) + ", " + p.add(entry.model) + ", " +
         p.add(entry.context_depth) + ", " + p.add(entry.hit_count) + ", " + p.add(utc_time(entry.created_at)) +
         "::timestamp, " + p.add(utc_time(entry.expires_at)) +
         "::timestamp) ON CONFLICT (query_hash) DO UPDATE SET query_text = excluded.query_text, "
         "response_text = excluded.response_text, embedding_id = excluded.embedding_id, model = excluded.model, "
         "context_depth = excluded.context_depth, expires_at = excluded.expires_at RETURNING id::text";
}

}  // namespace
}  // namespace pg

Task<std::string> PostgresMemoryStore::upsert_cache_entry(SemanticCacheEntry entry) {
  pg::Params p;
  auto sql = pg::upsert_cache_sql(entry, p);
  auto job = [p = std::move(p), sql = std::move(sql)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return std::string(pg::exec(tx, sql, p)[0][0].c_str());
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::optional<std::string>> PostgresMemoryStore::upsert_recall_answer(SemanticCacheEntry entry,
                                                                           std::int64_t generation) {
  pg::Params p;
  auto sql = pg::upsert_cache_sql(entry, p);
  auto job = [p = std::move(p), sql = std::move(sql), generation](pqxx::connection& c) -> std::optional<std::string> {
    // Held until the commit: a drop waits for this write and then deletes its row.
    pqxx::work tx(c);
    auto current =
        pg::exec(tx, "SELECT generation FROM recall_cache_generation WHERE id = 1 FOR SHARE")[0][0].as<std::int64_t>();
    if (current != generation) return std::nullopt;
    std::string id = pg::exec(tx, sql, p)[0][0].c_str();
    pg::commit(tx);
    return id;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::optional<SemanticCacheEntry>> PostgresMemoryStore::fetch_cache_entry(std::string entry_id) {
  auto job = [entry_id = std::move(entry_id)](pqxx::connection& c) -> std::optional<SemanticCacheEntry> {
    pqxx::nontransaction tx(c);
    pg::Params p;
    // A recall answer is left out while a memory change has not yet been followed by a drop of
    // the recall answers: it may have been computed without that change.
    auto rows = pg::exec(tx,
                         "SELECT " + pg::CACHE_COLUMNS + " FROM semantic_cache WHERE id = " + p.add(entry_id) +
                             "::uuid AND (model NOT LIKE " + p.add(pg::RECALL_MODEL_PATTERN) +
                             " OR (SELECT generation = cleaned FROM recall_cache_generation WHERE id = 1))",
                         p);
    if (rows.empty()) return std::nullopt;
    const auto& row = rows[0];
    return SemanticCacheEntry{
        row[0].c_str(),        row[1].as<std::string>(), row[2].as<std::string>(),  row[3].as<std::string>(),
        pg::opt_text(row[4]),  row[5].as<std::string>(), row[6].as<std::int64_t>(), row[7].as<std::int64_t>(),
        pg::wire_time(row[8]), pg::wire_time(row[9])};
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<std::string>> PostgresMemoryStore::cache_entry_ids_among(std::vector<std::string> entry_ids) {
  if (entry_ids.empty()) co_return std::vector<std::string>{};
  auto job = [entry_ids = std::move(entry_ids)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    std::vector<std::string> held;
    for (const auto& row : pg::exec(
             tx, "SELECT id::text FROM semantic_cache WHERE id::text = ANY(" + p.add_array(entry_ids) + "::text[])",
             p)) {
      held.push_back(row[0].c_str());
    }
    return held;
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::increment_cache_hit_count(std::string entry_id) {
  auto job = [entry_id = std::move(entry_id)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    pg::exec(tx, "UPDATE semantic_cache SET hit_count = hit_count + 1 WHERE id = " + p.add(entry_id) + "::uuid", p);
  };
  co_await with_connection(std::move(job));
}

}  // namespace mnera
