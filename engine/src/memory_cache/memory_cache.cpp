#include "memory_cache/memory_cache.h"

#include <stdexcept>

#include "common/json_text.h"
#include "common/time_iso.h"

namespace mnera {

std::string memory_cache_key(const std::string& project_id, const nlohmann::ordered_json& memory) {
  if (!memory.is_object() || !memory.contains("id")) {
    throw std::invalid_argument("cache_memory needs a memory object with an id");
  }
  const auto& id = memory["id"];
  return "mnera:memory:" + project_id + ":" + (id.is_string() ? id.get<std::string>() : id.dump());
}

std::string recent_memories_key(const std::string& project_id) { return "mnera:recent:" + project_id; }

double recent_score(const std::string& timestamp) {
  auto micros = parse_iso(timestamp).time_since_epoch().count();
  return static_cast<double>(micros) / 1e6;
}

InProcessMemoryCache::InProcessMemoryCache(NowFn now) : now_(std::move(now)) {}

bool InProcessMemoryCache::live(const Entry& entry, Clock::time_point now) const {
  return !entry.expires_at || *entry.expires_at > now;
}

void InProcessMemoryCache::set(std::string key, std::string value, int ttl_seconds) {
  auto now = now_();
  // Expiries come off the queue in time order; one whose key has since been set again (with
  // another expiry, or none) no longer speaks for that key.
  while (!expiries_.empty() && expiries_.top().first <= now) {
    auto found = values_.find(expiries_.top().second);
    if (found != values_.end() && found->second.expires_at == expiries_.top().first) values_.erase(found);
    expiries_.pop();
  }
  Entry entry{std::move(value), std::nullopt};
  if (ttl_seconds > 0) {
    entry.expires_at = now + std::chrono::seconds(ttl_seconds);
    expiries_.emplace(*entry.expires_at, key);
  }
  values_.insert_or_assign(std::move(key), std::move(entry));
}

Task<void> InProcessMemoryCache::connect() { co_return; }

Task<void> InProcessMemoryCache::close() {
  values_.clear();
  expiries_ = {};
  copy_order_.clear();
  copy_at_.clear();
  recent_.clear();
  co_return;
}

Task<void> InProcessMemoryCache::cache_memory(std::string project_id, nlohmann::ordered_json memory, int ttl_seconds) {
  std::string key = memory_cache_key(project_id, memory);
  set(key, json_text(memory), ttl_seconds);
  // The key becomes the newest copy; past the bound the oldest goes.
  if (auto at = copy_at_.find(key); at != copy_at_.end()) {
    copy_order_.splice(copy_order_.end(), copy_order_, at->second);
  } else {
    copy_order_.push_back(key);
    copy_at_.emplace(std::move(key), std::prev(copy_order_.end()));
  }
  if (copy_order_.size() > MEMORY_COPIES_MAX) {
    values_.erase(copy_order_.front());
    copy_at_.erase(copy_order_.front());
    copy_order_.pop_front();
  }
  co_return;
}

Task<void> InProcessMemoryCache::add_recent_memory(std::string project_id, std::string memory_id,
                                                   std::string timestamp) {
  double score = recent_score(timestamp);
  RecentList& list = recent_[recent_memories_key(project_id)];
  auto [at, added] = list.scores.try_emplace(memory_id, score);
  if (!added) {
    list.order.erase({at->second, memory_id});
    at->second = score;
  }
  list.order.emplace(score, std::move(memory_id));
  while (list.order.size() > MEMORY_COPIES_MAX) {
    list.scores.erase(list.order.begin()->second);
    list.order.erase(list.order.begin());
  }
  co_return;
}

Task<bool> InProcessMemoryCache::ping() { co_return true; }

Task<bool> InProcessMemoryCache::dedupe(std::string key, int ttl_seconds) {
  auto now = now_();
  auto found = values_.find(key);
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
  return found == recent_.end() ? std::map<std::string, double>{} : found->second.scores;
}

}  // namespace mnera
