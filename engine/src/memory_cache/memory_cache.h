// Short-lived copies of new memories, per-project recent lists and de-duplication markers.
#pragma once
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async.h"

namespace mnera {

// Every operation connects first when needed; after close() the cache can be used again.
class MemoryCache {
 public:
  virtual ~MemoryCache() = default;

  virtual Task<void> connect() = 0;
  virtual Task<void> close() = 0;
  // Keeps the memory's JSON text under "mnera:memory:<project>:<id>" for `ttl_seconds`.
  // `memory` must hold "id"; throws std::invalid_argument otherwise.
  virtual Task<void> cache_memory(std::string project_id, nlohmann::ordered_json memory, int ttl_seconds) = 0;
  // Sets the memory's score in "mnera:recent:<project>" to `timestamp` (ISO 8601) as epoch seconds;
  // throws TimeParseError when it does not parse.
  virtual Task<void> add_recent_memory(std::string project_id, std::string memory_id, std::string timestamp) = 0;
  virtual Task<bool> ping() = 0;
  // True when `key` was seen within its lifetime; otherwise records it for `ttl_seconds` and
  // answers false.
  virtual Task<bool> dedupe(std::string key, int ttl_seconds) = 0;
};

// "mnera:memory:<project>:<id>" for a memory map; throws std::invalid_argument without "id".
std::string memory_cache_key(const std::string& project_id, const nlohmann::ordered_json& memory);
// "mnera:recent:<project>".
std::string recent_memories_key(const std::string& project_id);
// The recent-list score of an ISO 8601 time: seconds since the Unix epoch ("Z" read as UTC);
// throws TimeParseError when it does not parse.
double recent_score(const std::string& timestamp);

// The embedded cache: two maps in process memory, owned by the event loop (no locks).
// A lifetime of 0 or less never expires; expiry runs on a monotonic clock. Being process memory,
// it keeps only the newest MEMORY_COPIES_MAX memory copies and the MEMORY_COPIES_MAX newest
// memories of each recent list; de-duplication markers are never dropped before they expire.
inline constexpr std::size_t MEMORY_COPIES_MAX = 1024;
class InProcessMemoryCache : public MemoryCache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit InProcessMemoryCache(NowFn now = Clock::now);

  Task<void> connect() override;
  Task<void> close() override;
  Task<void> cache_memory(std::string project_id, nlohmann::ordered_json memory, int ttl_seconds) override;
  Task<void> add_recent_memory(std::string project_id, std::string memory_id, std::string timestamp) override;
  Task<bool> ping() override;
  Task<bool> dedupe(std::string key, int ttl_seconds) override;

  // The live value under `key`, or nullopt (expired entries count as absent).
  std::optional<std::string> value(const std::string& key) const;
  // The recent map under `key` (memory id -> epoch seconds); empty when there is none.
  std::map<std::string, double> recent(const std::string& key) const;
  // Entries held in the key-value map, expired ones not yet purged included.
  std::size_t entry_count() const { return values_.size(); }

 private:
  struct Entry {
    std::string value;
    std::optional<Clock::time_point> expires_at;
  };
  bool live(const Entry& entry, Clock::time_point now) const;
  // Drops every expired entry, then stores `value` under `key`.
  void set(std::string key, std::string value, int ttl_seconds);
  struct RecentList {
    std::map<std::string, double> scores;            // memory id -> score
    std::set<std::pair<double, std::string>> order;  // (score, memory id), oldest first
  };

  const NowFn now_;
  std::unordered_map<std::string, Entry> values_;
  // (expiry, key) of every entry set with a lifetime, soonest first.
  using Expiry = std::pair<Clock::time_point, std::string>;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_;
  // Keys of the memory copies, oldest setting first, and where each key stands in that list.
  std::list<std::string> copy_order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> copy_at_;
  std::unordered_map<std::string, RecentList> recent_;
};

}  // namespace mnera
