// Session leases: which agent sessions are working on which project folder, kept in engine
// memory only. An agent takes a lease when its session starts, renews it with heartbeats and ends
// it when the session stops; a lease that is not renewed lapses at its expiry.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/time_iso.h"

namespace mnera {

inline constexpr std::int64_t SESSION_LEASE_DEFAULT_TTL_SECONDS = 300;
inline constexpr std::int64_t SESSION_LEASE_ENDED_RETENTION_SECONDS = 86400;
inline constexpr const char* SESSION_LEASE_DEFAULT_AGENT_TYPE = "codex";

struct SessionLease {
  std::string project;  // the normalised project path
  std::string session_id;
  std::string agent_type;
  std::string started_at;               // ISO 8601 UTC with "+00:00"
  std::string last_heartbeat_at;        // when it was last taken or renewed
  std::string expires_at;               // when it lapses unless renewed
  std::optional<std::string> ended_at;  // when it ended or lapsed; nullopt while it runs

  // Not ended, and `expires_at` parses and lies after `now`.
  bool active(Instant now) const;
  // {project, session_id, agent_type, started_at, last_heartbeat_at, expires_at, ended_at, active}
  nlohmann::ordered_json to_payload(Instant now) const;
};

// The key of a project folder: a leading ~ expanded, a relative path taken from the working
// directory, "." and ".." parts and symbolic links resolved as far as the path exists, no
// trailing separator. Never fails: a path that cannot be looked at is normalised lexically.
std::string normalize_project_path(const std::string& project);

// The leases of the process, keyed by (normalised project, session id) in first-insertion order.
// Used on the event loop only; no operation waits, so each one is atomic to the others.
class SessionLeaseStore {
 public:
  using Clock = std::function<Instant()>;

  explicit SessionLeaseStore(std::int64_t default_ttl_seconds = SESSION_LEASE_DEFAULT_TTL_SECONDS,
                             std::int64_t ended_retention_seconds = SESSION_LEASE_ENDED_RETENTION_SECONDS,
                             Clock clock = now_utc);

  // Takes or renews the lease of the key: expires `ttl_seconds` from now (the default lifetime
  // when nullopt or 0), running again, first start time kept; an empty `agent_type` keeps the
  // existing lease's type.
  SessionLease upsert(const std::string& project, const std::string& session_id,
                      const std::string& agent_type = SESSION_LEASE_DEFAULT_AGENT_TYPE,
                      std::optional<std::int64_t> ttl_seconds = std::nullopt);
  // The same as upsert.
  SessionLease heartbeat(const std::string& project, const std::string& session_id,
                         const std::string& agent_type = SESSION_LEASE_DEFAULT_AGENT_TYPE,
                         std::optional<std::int64_t> ttl_seconds = std::nullopt);
  // Ends the lease now (it stays listed until pruned); nullopt when there is none.
  std::optional<SessionLease> end(const std::string& project, const std::string& session_id);
  // Prunes, then the active leases of the project, in map order.
  std::vector<SessionLease> active_for_project(const std::string& project);
  // Prunes, then the leases of the project that ended (or lapsed) within the last
  // `within_seconds`, in map order; empty for a window of 0 or less.
  std::vector<SessionLease> recently_ended_for_project(const std::string& project, std::int64_t within_seconds);
  // Marks lapsed leases ended at their expiry; removes leases ended longer ago than the
  // retention period, and leases whose times do not parse.
  void prune_expired();

  // The current time of the store's clock.
  Instant now() const { return clock_(); }
  std::int64_t default_ttl_seconds() const { return default_ttl_seconds_; }
  std::int64_t ended_retention_seconds() const { return ended_retention_seconds_; }
  std::size_t size() const { return leases_.size(); }

 private:
  using Key = std::pair<std::string, std::string>;  // (normalised project, session id)

  const std::int64_t default_ttl_seconds_;
  const std::int64_t ended_retention_seconds_;
  const Clock clock_;
  std::list<SessionLease> leases_;                          // in first-insertion order
  std::map<Key, std::list<SessionLease>::iterator> index_;  // key -> its lease in leases_
};

}  // namespace mnera
