/*
 * Keeps an in-process cache with two maps: string values that may expire, and recent memory scores
 * per project. set() removes every expired entry before it writes, so stale values stay only until
 * the next write. value() and dedupe() check expiry again when they read. connect and ping do
 * nothing, and close empties both maps.
 */
#include "cache/memory_cache.h"

#include <stdexcept>

#include "common/json_text.h"
#include "common/time_iso.h"

namespace mnera {

std::string memory_cache_key(const std::string& project_id, const nlohmann::ordered_json& memory) {
  if (!memory.is_object() || !memory.contains("id")) {
    throw std::invalid_argument("cache_memory needs a memory object with an id");
  }
  const auto& id = memory["id"];
  // A string id is used as it is and any other id as its JSON text, so id 7 in project p gives
  // "mnera:memory:p:7".
  return "mnera:memory:" + project_id + ":" + (id.is_string() ? id.get<std::string>() : id.dump());
}

std::string recent_memories_key(const std::string& project_id) { return "mnera:recent:" + project_id; }

double recent_score(const std::string& timestamp) {
  auto micros = parse_iso(timestamp).time_since_epoch().count();
  // The score grows with the timestamp, so later memories score higher.
  return static_cast<double>(micros) / 1e6;
}

InProcessMemoryCache::InProcessMemoryCache(NowFn now) : now_(std::move(now)) {}

bool InProcessMemoryCache::live(const Entry& entry, Clock::time_point now) const {
  return !entry.expires_at || *entry.expires_at > now;
}

void InProcessMemoryCache::set(std::string key, std::string value, int ttl_seconds) {
  auto now = now_();
  std::erase_if(values_, [&](const auto& item) { return !live(item.second, now); });
  Entry entry{std::move(value), std::nullopt};
  // A ttl of zero or less stores the entry with no expiry.
  if (ttl_seconds > 0) entry.expires_at = now + std::chrono::seconds(ttl_seconds);
  values_.insert_or_assign(std::move(key), std::move(entry));
}

Task<void> InProcessMemoryCache::connect() { co_return; }

Task<void> InProcessMemoryCache::close() {
  values_.clear();
  recent_.clear();
  co_return;
}

Task<void> InProcessMemoryCache::cache_memory(std::string project_id, nlohmann::ordered_json memory,
                                              int ttl_seconds) {
  set(memory_cache_key(project_id, memory), json_text(memory), ttl_seconds);
  co_return;
}

Task<void> InProcessMemoryCache::add_recent_memory(std::string project_id, std::string memory_id,
                                                   std::string timestamp) {
  // Adding the same memory_id again overwrites its score, so no duplicate is kept.
  recent_[recent_memories_key(project_id)][memory_id] = recent_score(timestamp);
  co_return;
}

Task<bool> InProcessMemoryCache::ping() { co_return true; }

Task<bool> InProcessMemoryCache::dedupe(std::string key, int ttl_seconds) {
  auto now = now_();
  auto found = values_.find(key);
  // The first call for a key stores "1" and returns false. A repeat before the ttl runs out
  // returns true.
  if (found != values_.end() && live(found->second, now)) co_return true;
  set(std::move(key), "1", ttl_seconds);
  co_return false;
}

std::optional<std::string> InProcessMemoryCache::value(const std::string& key) const {
  auto found = values_.find(key);
  if (found == values_.end() || !live(found->second, now_())) return std::nullopt;
  return found->second.value;
}

std::map<std::string, double> InProcessMemoryCache::recent(const std::string& key) const {
  auto found = recent_.find(key);
  return found == recent_.end() ? std::map<std::string, double>{} : found->second;
}

}  // namespace mnera
