// The peer connection registry (connections.db in the data directory) and the start-up discovery
// of the well-known sibling services.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"

namespace mnera {

class DbWorker;
struct MneraEngineSettings;

// The header that names the manifest protocol version, and the version we speak.
inline constexpr const char* CONNECTION_API_VERSION_HEADER = "X-Connection-Api-Version";
inline constexpr const char* CONNECTION_API_VERSION = "1.0";

// The host name under which the Docker host's services are reached from a container.
inline constexpr const char* DOCKER_GATEWAY_HOST = "host.docker.internal";

// One row of connection_registry. `source` is "probe" for rows written by discovery; "pinned" and
// "manual" rows are made elsewhere and never overwritten by a probe.
struct ConnectionRegistryEntry {
  std::string connection_id;
  std::string base_url;
  std::string source = "pinned";
  std::optional<std::string> last_seen_at;  // ISO 8601 UTC with "+00:00"
  std::string updated_at;
  nlohmann::ordered_json manifest;  // the peer's manifest object, or null
};

// The registry database. Opens lazily (WAL, table created on first use); close() may be followed
// by further use, which reopens. Errors of the database reach the caller.
class ConnectionRegistryStore {
 public:
  // The database is settings->connections_db_path(), whose folder is created here (throws
  // std::filesystem::filesystem_error when it cannot be). Null settings: read from the environment.
  explicit ConnectionRegistryStore(std::shared_ptr<const MneraEngineSettings> settings = nullptr);
  ~ConnectionRegistryStore();
  ConnectionRegistryStore(const ConnectionRegistryStore&) = delete;
  ConnectionRegistryStore& operator=(const ConnectionRegistryStore&) = delete;

  const std::string& db_path() const { return db_path_; }

  // The entry of that id, or nullopt.
  Task<std::optional<ConnectionRegistryEntry>> get(std::string connection_id);
  // Inserts or replaces the row of the entry's id, except that a probe entry never replaces a
  // "pinned" or "manual" row (nothing is written then).
  Task<void> upsert(ConnectionRegistryEntry entry);
  // Every entry, ordered by connection id.
  Task<std::vector<ConnectionRegistryEntry>> list();
  // Deletes probe rows last seen more than `max_age_seconds` ago; rows of other sources and rows
  // whose last-seen time does not parse stay.
  Task<void> prune_stale_probes(double max_age_seconds);
  Task<void> close();

 private:
  std::shared_ptr<const MneraEngineSettings> settings_;
  std::string db_path_;
  std::unique_ptr<DbWorker> worker_;
};

// A sibling service probed at start-up on a fixed port of the Docker host.
struct WellKnownPeer {
  std::string peer_id;
  std::uint16_t port = 0;
};

// agent-kestrune 8765, agent-tollvex 5001, agent-pallimor 8766, in probe order.
std::vector<WellKnownPeer> well_known_peers();

// What discovery probes and how; tests point it at local stand-ins.
struct DiscoveryOptions {
  std::vector<WellKnownPeer> peers = well_known_peers();
  std::string gateway_host = DOCKER_GATEWAY_HOST;  // base URLs are http://<gateway_host>:<port>
  std::chrono::milliseconds timeout{3000};         // limit of each request phase, resolution included
  // Settings of the registry opened when no store is given; null: read from the environment.
  std::shared_ptr<const MneraEngineSettings> settings;
};

// The options of the engine's start-up discovery: the defaults, except that the process
// environment may point it elsewhere (read once, by the caller at start-up):
//   MNERA_DISCOVERY_GATEWAY_HOST  replaces the gateway host name when set and not empty;
//   MNERA_DISCOVERY_PEERS         replaces the peer table when set: "peer-id=port" items joined by
//                                 commas, probed in that order; an empty value probes no peer.
// Tests and CI set them so that start-up makes no outside lookups. An item that is not of that
// form is left out with a warning.
DiscoveryOptions discovery_options_from_environment();

// Probes every peer at once (GET /health, then GET /connections/manifest with the version
// header), then records the peers that answered, in peer-table order, as "probe" rows. A peer
// that fails any step (not 200, no answer, a body that is not a JSON object) is skipped alone.
// Without `store` a registry is opened from the options' settings and closed at the end. Any other
// failure (the registry) is logged as a warning and gives an empty list. Returns the entries found.
// (Name the options before awaiting: g++ 12 destroys a braced temporary inside co_await twice.)
Task<std::vector<ConnectionRegistryEntry>> discover_connections(std::shared_ptr<ConnectionRegistryStore> store,
                                                                DiscoveryOptions options);
// The same with the default options.
Task<std::vector<ConnectionRegistryEntry>> discover_connections(
    std::shared_ptr<ConnectionRegistryStore> store = nullptr);

}  // namespace mnera
