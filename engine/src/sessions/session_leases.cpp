#include "sessions/session_leases.h"

#include <filesystem>
#include <system_error>

#include "core/config.h"

namespace mnera {

namespace fs = std::filesystem;

bool SessionLease::active(Instant now) const {
  if (ended_at) return false;
  auto expires = try_parse_iso(expires_at);
  return expires && *expires > now;
}

nlohmann::ordered_json SessionLease::to_payload(Instant now) const {
  nlohmann::ordered_json j;
  j["project"] = project;
  j["session_id"] = session_id;
  j["agent_type"] = agent_type;
  j["started_at"] = started_at;
  j["last_heartbeat_at"] = last_heartbeat_at;
  j["expires_at"] = expires_at;
  j["ended_at"] = ended_at ? nlohmann::ordered_json(*ended_at) : nlohmann::ordered_json();
  j["active"] = active(now);
  return j;
}

std::string normalize_project_path(const std::string& project) {
  fs::path path(expand_user(project));
  std::error_code ec;
  if (path.is_relative()) {
    auto cwd = fs::current_path(ec);
    if (!ec) path = cwd / path;
  }
  // A NUL cannot reach the file system; such a text is only normalised lexically.
  fs::path resolved;
  if (project.find('\0') == std::string::npos) resolved = fs::weakly_canonical(path, ec);
  if (resolved.empty() || ec) resolved = path.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

SessionLeaseStore::SessionLeaseStore(std::int64_t default_ttl_seconds, std::int64_t ended_retention_seconds,
                                     Clock clock)
    : default_ttl_seconds_(default_ttl_seconds),
      ended_retention_seconds_(ended_retention_seconds),
      clock_(clock ? std::move(clock) : Clock(now_utc)) {}

SessionLease SessionLeaseStore::upsert(const std::string& project, const std::string& session_id,
                                       const std::string& agent_type, std::optional<std::int64_t> ttl_seconds) {
  Key key{normalize_project_path(project), session_id};
  Instant now = clock_();
  std::int64_t ttl = ttl_seconds && *ttl_seconds != 0 ? *ttl_seconds : default_ttl_seconds_;

  SessionLease lease;
  lease.project = key.first;
  lease.session_id = session_id;
  lease.agent_type = agent_type;
  lease.started_at = format_offset(now);
  lease.last_heartbeat_at = lease.started_at;
  lease.expires_at = format_offset(now + std::chrono::seconds(ttl));

  auto found = index_.find(key);
  if (found != index_.end()) {
    SessionLease& existing = *found->second;
    if (agent_type.empty()) lease.agent_type = existing.agent_type;
    lease.started_at = existing.started_at;
    existing = lease;
    return existing;
  }
  leases_.push_back(lease);
  index_.emplace(std::move(key), std::prev(leases_.end()));
  return lease;
}

SessionLease SessionLeaseStore::heartbeat(const std::string& project, const std::string& session_id,
                                          const std::string& agent_type, std::optional<std::int64_t> ttl_seconds) {
  return upsert(project, session_id, agent_type, ttl_seconds);
}

std::optional<SessionLease> SessionLeaseStore::end(const std::string& project, const std::string& session_id) {
  auto found = index_.find(Key{normalize_project_path(project), session_id});
  if (found == index_.end()) return std::nullopt;
  SessionLease& lease = *found->second;
  std::string now = format_offset(clock_());
  lease.ended_at = now;
  lease.expires_at = now;
  return lease;
}

void SessionLeaseStore::prune_expired() {
  Instant now = clock_();
  Instant retention_limit = now - std::chrono::seconds(ended_retention_seconds_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    bool remove = false;
    if (!it->ended_at) {
      auto expires = try_parse_iso(it->expires_at);
      if (!expires) {
        remove = true;
      } else if (*expires <= now) {
        it->ended_at = it->expires_at;  // lapsed: it ended at its expiry
      }
    }
    // Ended leases, including one that has just been found lapsed, are kept for the retention period.
    if (!remove && it->ended_at) {
      auto ended = try_parse_iso(*it->ended_at);
      remove = !ended || *ended < retention_limit;
    }
    if (remove) {
      index_.erase(Key{it->project, it->session_id});
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<SessionLease> SessionLeaseStore::active_for_project(const std::string& project) {
  std::string key = normalize_project_path(project);
  prune_expired();
  Instant now = clock_();
  std::vector<SessionLease> out;
  for (const auto& lease : leases_) {
    if (lease.project == key && lease.active(now)) out.push_back(lease);
  }
  return out;
}

std::vector<SessionLease> SessionLeaseStore::recently_ended_for_project(const std::string& project,
                                                                        std::int64_t within_seconds) {
  std::vector<SessionLease> out;
  if (within_seconds <= 0) return out;
  std::string key = normalize_project_path(project);
  prune_expired();
  Instant cutoff = clock_() - std::chrono::seconds(within_seconds);
  for (const auto& lease : leases_) {
    if (lease.project != key || !lease.ended_at) continue;
    auto ended = try_parse_iso(*lease.ended_at);
    if (ended && *ended >= cutoff) out.push_back(lease);
  }
  return out;
}

}  // namespace mnera
