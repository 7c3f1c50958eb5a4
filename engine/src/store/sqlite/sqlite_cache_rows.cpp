// SqliteMemoryStore: statistics, semantic-cache rows and the writes of a recall.
#include "store/sqlite/sqlite_store.h"

#include <cctype>
#include <string_view>

#include "common/time_iso.h"
#include "store/sqlite/sqlite_rows.h"

namespace mnera {
namespace sqlite {
namespace {

struct CacheCounters {
  std::int64_t hits = 0;
  std::int64_t misses = 0;
};

CacheCounters cache_counters(Db& db) {
  auto st = db.prepare("SELECT hit_count, miss_count FROM cache_metrics WHERE scope = ?");
  st.bind(1, METRICS_SCOPE);
  CacheCounters counters;
  if (st.step()) {
    counters = {st.int64(0), st.int64(1)};
    st.reset();
  }
  return counters;
}

}  // namespace
}  // namespace sqlite

namespace {

// Whether a cache row's model key is that of a recall answer ("recall:" in any case, as the delete
// of the recall answers matches it).
bool is_recall_model(std::string_view model) {
  constexpr std::string_view PREFIX = "recall:";
  if (model.size() < PREFIX.size()) return false;
  for (std::size_t i = 0; i < PREFIX.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(model[i])) != PREFIX[i]) return false;
  }
  return true;
}

}  // namespace

Task<MneraStatsModel> SqliteMemoryStore::get_mnera_stats() {
  auto job = [](Db& db) {
    auto now = sqlite::now_stored();
    MneraStatsModel stats;
    sqlite::Conditions none;
    sqlite::Conditions archived;
    archived.add("is_archived = 1");
    sqlite::Conditions live;
    live.add("expires_at > ?", {now});
    sqlite::Conditions active;
    active.add("last_seen > ?", {sqlite::active_agent_cutoff()});
    stats.memory_count = sqlite::scalar(db, "SELECT COUNT(*) FROM memories", none);
    stats.archived_memory_count = sqlite::scalar(db, "SELECT COUNT(*) FROM memories", archived);
    stats.cache_entry_count = sqlite::scalar(db, "SELECT COUNT(*) FROM semantic_cache", live);
    auto counters = sqlite::cache_counters(db);
    auto entry_hits = sqlite::scalar(db, "SELECT SUM(hit_count) FROM semantic_cache", live);
    if (counters.hits + counters.misses > 0) {
      stats.cache_hit_rate = static_cast<double>(counters.hits) / static_cast<double>(counters.hits + counters.misses);
    } else if (stats.cache_entry_count + entry_hits > 0) {
      stats.cache_hit_rate =
          static_cast<double>(entry_hits) / static_cast<double>(stats.cache_entry_count + entry_hits);
    }
    stats.project_count = sqlite::scalar(db, "SELECT COUNT(*) FROM projects", none);
    stats.agent_count = sqlite::scalar(db, "SELECT COUNT(*) FROM agents", active);
    return stats;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<CacheStatsResponse> SqliteMemoryStore::get_cache_stats() {
  auto job = [](Db& db) {
    CacheStatsResponse stats;
    auto st = db.prepare("SELECT COUNT(*), MIN(created_at), MAX(created_at) FROM semantic_cache WHERE expires_at > ?");
    st.bind(1, sqlite::now_stored());
    if (st.step()) {
      stats.total_entries = st.int64(0);
      stats.oldest_entry_at = sqlite::wire_time(st.opt_text(1));
      stats.newest_entry_at = sqlite::wire_time(st.opt_text(2));
      st.reset();
    }
    auto counters = sqlite::cache_counters(db);
    stats.hit_count = counters.hits;
    stats.miss_count = counters.misses;
    if (counters.hits + counters.misses > 0) {
      stats.hit_rate = static_cast<double>(counters.hits) / static_cast<double>(counters.hits + counters.misses);
    }
    return stats;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::record_cache_lookup(bool hit, std::string happened_at) {
  auto at = sqlite::stored_time(happened_at);
  auto job = [hit, at = std::move(at)](Db& db) { sqlite::count_lookup(db, hit, at); };
  co_await worker_->run(std::move(job));
}

bool SqliteMemoryStore::no_recall_answers() const {
  // A closed connection may reopen on a file changed meanwhile.
  return cache_rows_->clean_at.load() == cache_rows_->queued.load() && worker_->is_open() &&
         cache_rows_->clean_connection.load() == worker_->generation();
}

Task<std::vector<std::string>> SqliteMemoryStore::invalidate_recall_cache(std::optional<std::string>) {
  // A group write: it shares its commit with the memory write that calls for it. With no recall
  // answer to drop it runs no statement, but it still counts the drop once that write is visible.
  const bool none = no_recall_answers();
  auto ids = std::make_shared<std::vector<std::string>>();
  auto written_before = std::make_shared<std::uint64_t>(0);
  auto connection = std::make_shared<std::uint64_t>(0);
  // Counted at once, whatever becomes of the delete: from here on no recall answer written before
  // is served (see fetch_cache_entry) until a delete counted this far has committed, and none
  // computed before is stored.
  auto drop = std::make_shared<std::int64_t>(cache_rows_->drops.fetch_add(1) + 1);
  auto job = [none, ids, written_before, connection, drop, ledger = cache_rows_, worker = worker_.get()](Db& db) {
    ids->clear();
    if (none) return;
    *written_before = ledger->written.load();
    *connection = worker->generation();
    auto st = db.prepare("DELETE FROM semantic_cache WHERE model LIKE ? ESCAPE '\\' RETURNING id");
    st.bind(1, sqlite::RECALL_MODEL_PATTERN);
    while (st.step()) ids->push_back(st.text(0));
  };
  // Once committed, no recall answer written before the delete is left.
  auto after_commit = [none, written_before, connection, drop, ledger = cache_rows_] {
    if (!none) {
      ledger->clean_at = *written_before;
      ledger->clean_connection = *connection;
    }
    std::int64_t seen = ledger->drops_committed.load();
    while (seen < *drop && !ledger->drops_committed.compare_exchange_weak(seen, *drop)) {
    }
    // Every answer written before this delete's job is gone: those of the drops counted up to
    // then included (answers are written and deleted on this worker only).
    std::int64_t cleaned = ledger->cleaned.load();
    while (cleaned < *drop && !ledger->cleaned.compare_exchange_weak(cleaned, *drop)) {
    }
  };
  co_await worker_->run_grouped(std::move(job), std::move(after_commit));
  co_return std::move(*ids);
}

Task<std::int64_t> SqliteMemoryStore::recall_answers_generation() { co_return cache_rows_->drops_committed.load(); }

Task<std::string> SqliteMemoryStore::upsert_cache_entry(SemanticCacheEntry entry) {
  auto created_at = sqlite::stored_time(entry.created_at);
  auto expires_at = sqlite::stored_time(entry.expires_at);
  auto job = [entry = std::move(entry), created_at = std::move(created_at), expires_at = std::move(expires_at),
              ledger = cache_rows_](Db& db) {
    row_written(*ledger);
    return db.transaction([&] { return sqlite::upsert_cache_row(db, entry, created_at, expires_at); });
  };
  cache_row_queued();
  co_return co_await worker_->run(std::move(job));
}

Task<std::optional<std::string>> SqliteMemoryStore::upsert_recall_answer(SemanticCacheEntry entry,
                                                                         std::int64_t generation) {
  RecallActivity activity;
  activity.new_entry = std::move(entry);
  activity.generation = generation;
  co_return (co_await record_recall_activity(std::move(activity))).entry_id;
}

Task<std::optional<SemanticCacheEntry>> SqliteMemoryStore::fetch_cache_entry(std::string entry_id) {
  auto job = [entry_id = std::move(entry_id), ledger = cache_rows_](Db& db) -> std::optional<SemanticCacheEntry> {
    auto st = db.prepare(std::string("SELECT ") + sqlite::CACHE_COLUMNS + " FROM semantic_cache WHERE id = ?");
    st.bind(1, entry_id);
    if (!st.step()) return std::nullopt;
    // A recall answer is left out while a drop of the recall answers has been counted and its
    // delete has not yet committed: it may have been computed without the memory change that
    // called for the drop.
    if (is_recall_model(st.text(5)) && ledger->cleaned.load() < ledger->drops.load()) {
      st.reset();
      return std::nullopt;
    }
    return SemanticCacheEntry{st.text(0),
                              st.text(1),
                              st.text(2),
                              st.text(3),
                              st.opt_text(4),
                              st.text(5),
                              st.int64(6),
                              st.int64(7),
                              stored_to_wire(st.text(8)),
                              stored_to_wire(st.text(9))};
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<std::string>> SqliteMemoryStore::cache_entry_ids_among(std::vector<std::string> entry_ids) {
  if (entry_ids.empty()) co_return std::vector<std::string>{};
  auto job = [entry_ids = std::move(entry_ids)](Db& db) {
    sqlite::Conditions c;
    c.add_in("id", entry_ids);
    auto st = db.prepare("SELECT id FROM semantic_cache" + c.where());
    c.bind(st);
    std::vector<std::string> held;
    while (st.step()) held.push_back(st.text(0));
    return held;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::increment_cache_hit_count(std::string entry_id) {
  auto job = [entry_id = std::move(entry_id)](Db& db) { sqlite::count_entry_hit(db, entry_id); };
  co_await worker_->run(std::move(job));
}

Task<RecallActivityResult> SqliteMemoryStore::record_recall_activity(RecallActivity activity) {
  // Times are checked before anything is written.
  std::string touched_at = activity.touched_ids.empty() ? std::string() : sqlite::stored_time(activity.touched_at);
  std::string looked_up_at = activity.cache_hit ? sqlite::stored_time(activity.looked_up_at) : std::string();
  std::string drop_before = activity.drop_expired_at ? sqlite::stored_time(*activity.drop_expired_at) : std::string();
  std::string created_at, expires_at;
  if (activity.new_entry) {
    created_at = sqlite::stored_time(activity.new_entry->created_at);
    expires_at = sqlite::stored_time(activity.new_entry->expires_at);
  }
  // A group write: it shares its commit with the recall's vector write, and with any other writes
  // queued meanwhile. Lazy: the recall has answered already, and losing this bookkeeping to a
  // power cut costs nothing but a cache entry and some access counts.
  auto result = std::make_shared<RecallActivityResult>();
  const bool writes_entry = activity.new_entry.has_value();
  auto job = [result, activity = std::move(activity), touched_at = std::move(touched_at),
              looked_up_at = std::move(looked_up_at), drop_before = std::move(drop_before),
              created_at = std::move(created_at), expires_at = std::move(expires_at), ledger = cache_rows_](Db& db) {
    *result = {};
    if (!drop_before.empty()) {
      auto st =
          db.prepare("DELETE FROM semantic_cache WHERE model LIKE ? ESCAPE '\\' AND expires_at <= ? RETURNING id");
      st.bind_all(sqlite::RECALL_MODEL_PATTERN, drop_before);
      while (st.step()) result->dropped_ids.push_back(st.text(0));
    }
    if (!activity.touched_ids.empty()) sqlite::touch_rows(db, activity.touched_ids, touched_at);
    if (activity.cache_hit) {
      if (activity.hit_entry_id) sqlite::count_entry_hit(db, *activity.hit_entry_id);
      sqlite::count_lookup(db, *activity.cache_hit, looked_up_at);
    }
    // A drop that ran since the recall read the generation may have missed a memory this answer
    // lacks: the answer is left out.
    if (activity.new_entry && (!activity.generation || *activity.generation == ledger->drops.load())) {
      row_written(*ledger);
      result->entry_id = sqlite::upsert_cache_row(db, *activity.new_entry, created_at, expires_at);
    }
  };
  if (writes_entry) cache_row_queued();
  std::function<void()> nothing_after;
  co_await worker_->run_grouped(std::move(job), std::move(nothing_after), Durability::lazy);
  co_return std::move(*result);
}

}  // namespace mnera
