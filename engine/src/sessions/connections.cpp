#include "sessions/connections.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <spdlog/spdlog.h>
#include <string_view>

#include "common/db.h"
#include "common/http_client.h"
#include "common/json_input.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "core/config.h"

namespace mnera {

namespace {

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS connection_registry (
  connection_id TEXT PRIMARY KEY,
  base_url TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'pinned',
  last_seen_at TEXT,
  updated_at TEXT NOT NULL,
  manifest_json TEXT
)
)sql";

constexpr const char* SELECT_COLUMNS =
    "SELECT connection_id, base_url, source, last_seen_at, updated_at, manifest_json FROM connection_registry";

std::unique_ptr<Db> open_registry(const std::string& path) {
  auto db = std::make_unique<Db>(path);  // WAL
  db->transaction([&] { db->exec(SCHEMA); });
  return db;
}

ConnectionRegistryEntry read_entry(const Stmt& st) {
  ConnectionRegistryEntry entry;
  entry.connection_id = st.text(0);
  entry.base_url = st.text(1);
  entry.source = st.text(2);
  entry.last_seen_at = st.opt_text(3);
  entry.updated_at = st.text(4);
  auto manifest = st.opt_text(5);
  if (manifest && !manifest->empty()) entry.manifest = nlohmann::ordered_json::parse(*manifest);
  return entry;
}

bool protected_source(const std::string& source) { return source == "pinned" || source == "manual"; }

}  // namespace

ConnectionRegistryStore::ConnectionRegistryStore(std::shared_ptr<const MneraEngineSettings> settings)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load())),
      db_path_(settings_->connections_db_path()),
      worker_(std::make_unique<DbWorker>([path = db_path_] { return open_registry(path); })) {}

ConnectionRegistryStore::~ConnectionRegistryStore() = default;

Task<std::optional<ConnectionRegistryEntry>> ConnectionRegistryStore::get(std::string connection_id) {
  auto job = [connection_id = std::move(connection_id)](Db& db) -> std::optional<ConnectionRegistryEntry> {
    auto st = db.prepare(std::string(SELECT_COLUMNS) + " WHERE connection_id = ?");
    st.bind(1, connection_id);
    if (!st.step()) return std::nullopt;
    auto entry = read_entry(st);
    st.reset();
    return entry;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> ConnectionRegistryStore::upsert(ConnectionRegistryEntry entry) {
  std::optional<std::string> manifest_json;
  if (!entry.manifest.is_null()) manifest_json = json_text(entry.manifest);
  auto job = [entry = std::move(entry), manifest_json = std::move(manifest_json)](Db& db) {
    db.transaction([&] {
      if (entry.source == "probe") {
        auto existing = db.prepare("SELECT source FROM connection_registry WHERE connection_id = ?");
        existing.bind(1, entry.connection_id);
        if (existing.step() && protected_source(existing.text(0))) return;
      }
      db.run(
          "INSERT INTO connection_registry (connection_id, base_url, source, last_seen_at, updated_at, manifest_json) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(connection_id) DO UPDATE SET base_url = excluded.base_url, "
          "source = excluded.source, last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at, "
          "manifest_json = excluded.manifest_json",
          entry.connection_id, entry.base_url, entry.source, entry.last_seen_at, entry.updated_at, manifest_json);
    });
  };
  co_await worker_->run(std::move(job));
}

Task<std::vector<ConnectionRegistryEntry>> ConnectionRegistryStore::list() {
  auto job = [](Db& db) {
    std::vector<ConnectionRegistryEntry> entries;
    auto st = db.prepare(std::string(SELECT_COLUMNS) + " ORDER BY connection_id");
    while (st.step()) entries.push_back(read_entry(st));
    return entries;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> ConnectionRegistryStore::prune_stale_probes(double max_age_seconds) {
  auto job = [max_age_seconds](Db& db) {
    Instant now = now_utc();
    auto max_age =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(max_age_seconds));
    db.transaction([&] {
      std::vector<std::string> stale;
      auto st = db.prepare(
          "SELECT connection_id, last_seen_at FROM connection_registry "
          "WHERE source = 'probe' AND last_seen_at IS NOT NULL");
      while (st.step()) {
        auto seen = try_parse_iso(st.text(1));
        if (seen && now - *seen > max_age) stale.push_back(st.text(0));
      }
      for (const auto& id : stale) {
        db.run("DELETE FROM connection_registry WHERE connection_id = ? AND source = 'probe'", id);
      }
    });
  };
  co_await worker_->run(std::move(job));
}

Task<void> ConnectionRegistryStore::close() {
  // DbWorker::close waits for the jobs queued before it; wait off the event loop.
  auto job = [worker = worker_.get()] { worker->close(); };
  co_await run_blocking(std::move(job));
}

std::vector<WellKnownPeer> well_known_peers() {
  return {{"agent-kestrune", 8765}, {"agent-tollvex", 5001}, {"agent-pallimor", 8766}};
}

DiscoveryOptions discovery_options_from_environment() {
  DiscoveryOptions options;
  if (const char* host = std::getenv("MNERA_DISCOVERY_GATEWAY_HOST"); host && *host) options.gateway_host = host;
  const char* table = std::getenv("MNERA_DISCOVERY_PEERS");
  if (!table) return options;
  options.peers.clear();
  std::string_view rest(table);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item = strip(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    auto equals = item.rfind('=');
    std::string id = equals == std::string::npos ? std::string() : strip(item.substr(0, equals));
    std::string port = equals == std::string::npos ? std::string() : strip(item.substr(equals + 1));
    bool valid = !id.empty() && !port.empty() && port.size() <= 5 &&
                 port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) >= 1 &&
                 std::stoul(port) <= 65535;
    if (!valid) {
      spdlog::warn("MNERA_DISCOVERY_PEERS: '{}' is not of the form peer-id=port; left out", item);
      continue;
    }
    options.peers.push_back({std::move(id), static_cast<std::uint16_t>(std::stoul(port))});
  }
  return options;
}

namespace {

// The manifest member as an id: a text that is not empty.
std::optional<std::string> manifest_id(const nlohmann::ordered_json& manifest, const char* member) {
  auto it = manifest.find(member);
  if (it == manifest.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// One peer: health, then manifest. Nothing when the peer fails any step.
Task<std::optional<ConnectionRegistryEntry>> probe_peer(WellKnownPeer peer, std::string base_url,
                                                        std::chrono::milliseconds timeout) {
  const std::string shown_url = redact_url_credentials(base_url);
  try {
    HttpRequestSpec health;
    health.url = base_url + "/health";
    health.timeouts = HttpTimeouts::all(timeout);
    auto health_answer = co_await http_request(std::move(health));
    if (health_answer.status != 200) {
      spdlog::debug("Peer {} at {}: /health answered {}", peer.peer_id, shown_url, health_answer.status);
      co_return std::nullopt;
    }
    HttpRequestSpec manifest_request;
    manifest_request.url = base_url + "/connections/manifest";
    manifest_request.headers.emplace_back(CONNECTION_API_VERSION_HEADER, CONNECTION_API_VERSION);
    manifest_request.timeouts = HttpTimeouts::all(timeout);
    auto answer = co_await http_request(std::move(manifest_request));
    if (answer.status != 200) {
      spdlog::debug("Peer {} at {}: /connections/manifest answered {}", peer.peer_id, shown_url, answer.status);
      co_return std::nullopt;
    }
    auto manifest = parse_json_input_or_discarded(answer.body);
    if (!manifest.is_object()) {
      spdlog::debug("Peer {} at {}: the manifest is not a JSON object", peer.peer_id, shown_url);
      co_return std::nullopt;
    }
    std::string now = format_offset(now_utc());
    ConnectionRegistryEntry entry;
    entry.connection_id =
        manifest_id(manifest, "connectionId").value_or(manifest_id(manifest, "pluginId").value_or(peer.peer_id));
    entry.base_url = base_url;
    entry.source = "probe";
    entry.last_seen_at = now;
    entry.updated_at = now;
    entry.manifest = std::move(manifest);
    co_return entry;
  } catch (const HttpClientError& e) {
    spdlog::debug("Peer {} at {} did not answer: {}", peer.peer_id, shown_url, e.what());
  }
  co_return std::nullopt;
}

// Runs every probe at once on the calling loop and waits for all of them; the results keep the
// order of `peers`. An unexpected error of a probe is rethrown once all have ended.
Task<std::vector<std::optional<ConnectionRegistryEntry>>> probe_all(std::vector<WellKnownPeer> peers,
                                                                    std::string gateway_host,
                                                                    std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  struct Outcome {
    explicit Outcome(asio::any_io_executor ex, std::size_t n) : results(n), pending(n), stops(n), done(ex) {}
    std::vector<std::optional<ConnectionRegistryEntry>> results;
    std::size_t pending;
    std::vector<asio::cancellation_signal> stops;  // one per probe
    std::exception_ptr error;
    asio::steady_timer done;  // cancelled when the last probe ends
  };
  auto outcome = std::make_shared<Outcome>(executor, peers.size());
  outcome->done.expires_at(asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    std::string base_url = "http://" + gateway_host + ":" + std::to_string(peers[i].port);
    asio::co_spawn(executor, probe_peer(peers[i], std::move(base_url), timeout),
                   asio::bind_cancellation_slot(
                       outcome->stops[i].slot(),
                       [outcome, i](std::exception_ptr error, std::optional<ConnectionRegistryEntry> entry) {
                         if (error && !outcome->error) outcome->error = error;
                         if (!error) outcome->results[i] = std::move(entry);
                         if (--outcome->pending == 0) outcome->done.cancel();
                       }));
  }
  while (outcome->pending > 0) {
    boost::system::error_code ec;
    co_await outcome->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (outcome->pending == 0) break;
    // The caller was cancelled (the engine stops): so are the probes, and they are waited for,
    // which takes no longer than their cancellation.
    for (auto& stop : outcome->stops) stop.emit(asio::cancellation_type::terminal);
    co_await asio::this_coro::reset_cancellation_state();
    if (!outcome->error) outcome->error = std::make_exception_ptr(boost::system::system_error(ec));
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(outcome->results);
}

}  // namespace

Task<std::vector<ConnectionRegistryEntry>> discover_connections(std::shared_ptr<ConnectionRegistryStore> store,
                                                                DiscoveryOptions options) {
  std::vector<ConnectionRegistryEntry> found;
  bool own_store = false;
  try {
    if (!store) {
      store = std::make_shared<ConnectionRegistryStore>(options.settings);
      own_store = true;
    }
    auto results = co_await probe_all(std::move(options.peers), std::move(options.gateway_host), options.timeout);
    for (auto& result : results) {
      if (result) found.push_back(std::move(*result));
    }
    for (const auto& entry : found) {
      auto row = entry;
      co_await store->upsert(std::move(row));
    }
  } catch (const std::exception& e) {
    spdlog::warn("Connection discovery probe failed at startup: {}", e.what());
    found.clear();
  }
  if (own_store && store) {
    // A cancelled discovery still closes the store it opened.
    co_await asio::this_coro::reset_cancellation_state();
    try {
      co_await store->close();
    } catch (const std::exception& e) {
      spdlog::warn("Closing the connection registry failed: {}", e.what());
    }
  }
  co_return found;
}

Task<std::vector<ConnectionRegistryEntry>> discover_connections(std::shared_ptr<ConnectionRegistryStore> store) {
  DiscoveryOptions options;
  co_return co_await discover_connections(std::move(store), std::move(options));
}

}  // namespace mnera
