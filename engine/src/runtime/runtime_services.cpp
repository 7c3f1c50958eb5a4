#include "runtime/runtime_services.h"

#include <sys/statvfs.h>

#include <cmath>
#include <fmt/format.h>

#include "bus/bus.h"
#include "bus/nats_service.h"
#include "common/ids.h"
#include "core/models.h"
#include "memory/memory_writer.h"
#include "memory/recall_service.h"
#include "memory_cache/memory_cache.h"
#include "memory_cache/redis_cache.h"
#include "model/tollvex_client.h"
#include "pipeline/conflict.h"
#include "pipeline/query.h"
#include "recall_cache/semantic_cache.h"
#include "sessions/session_leases.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store_records.h"
#include "vectors/qdrant_store.h"
#include "vectors/sqlite_vec_store.h"
#include "watcher/workspace_watcher.h"

namespace mnera {

namespace {

struct ServiceHealth {
  bool healthy = false;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::string> error;

  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["healthy"] = healthy;
    j["latency_ms"] = latency_ms ? nlohmann::ordered_json(*latency_ms) : nlohmann::ordered_json();
    j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json();
    return j;
  }
};

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Runs one probe: a boolean result is the health, anything else (a connect that returns nothing)
// counts as healthy; an error is an unhealthy service carrying the error's message.
template <class Probe>
Task<ServiceHealth> service_health(Probe probe) {
  ServiceHealth health;
  auto start = std::chrono::steady_clock::now();
  try {
    using Result = typename decltype(probe())::value_type;
    if constexpr (std::is_same_v<Result, bool>) {
      health.healthy = co_await probe();
    } else {
      co_await probe();
      health.healthy = true;
    }
  } catch (const std::exception& e) {
    health.healthy = false;
    health.error = e.what();
  }
  health.latency_ms = elapsed_ms(start);
  co_return health;
}

ServiceHealth disk_health(const std::string& data_dir) {
  ServiceHealth health;
  struct statvfs vfs {};
  if (::statvfs(data_dir.c_str(), &vfs) != 0) {
    health.error = std::string(std::strerror(errno)) + ": '" + data_dir + "'";
    return health;
  }
  double free_gb = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / 1073741824.0;
  health.healthy = free_gb >= 0.2;
  if (!health.healthy) health.error = fmt::format("Low disk space: {:.1f} GB free", free_gb);
  return health;
}

}  // namespace

std::shared_ptr<RuntimeServices> build_runtime(asio::any_io_executor loop) {
  return build_runtime(std::move(loop), std::make_shared<MneraEngineSettings>(MneraEngineSettings::load()));
}

std::shared_ptr<RuntimeServices> build_runtime(asio::any_io_executor loop,
                                               std::shared_ptr<MneraEngineSettings> settings) {
  auto runtime = std::make_shared<RuntimeServices>();
  runtime->settings = settings;
  std::shared_ptr<const MneraEngineSettings> cs = settings;
  if (settings->is_embedded()) {
    auto memory_store = std::make_shared<SqliteMemoryStore>(cs);
    // One connection for rows and vectors: commits of one never wait for or cool the other's.
    runtime->vector_store =
        std::make_shared<SqliteVectorStore>(cs, default_vec_extension_path(), memory_store->worker());
    runtime->memory_store = std::move(memory_store);
    runtime->cache_store = std::make_shared<InProcessMemoryCache>();
  } else {
    runtime->memory_store = std::make_shared<PostgresMemoryStore>(cs);
    runtime->vector_store = std::make_shared<QdrantMemoryStore>(cs);
    runtime->cache_store = std::make_shared<RedisMemoryCache>(cs);
  }

  auto client = get_llm_client(cs);
  runtime->ollama_client = client;
  EmbedTextFn embed = [client](std::string text) { return client->embed(std::move(text)); };

  auto semantic_store = std::make_shared<SemanticCacheRuntimeStore>(runtime->memory_store, runtime->vector_store);
  runtime->cache_service = std::make_shared<CacheService>(semantic_store, embed, cs);

  if (settings->enable_consumers) {
    if (settings->is_embedded()) {
      runtime->event_bus = std::make_shared<InProcessBus>(loop, cs);
    } else {
      runtime->event_bus = std::make_shared<NatsService>(loop, cs);
    }
  }

  GenerateTextFn generate = [client](std::string model, std::string prompt, std::optional<std::string> system,
                                     std::optional<std::string> format) {
    return client->generate(std::move(model), std::move(prompt), std::move(system), std::move(format));
  };
  MemoryIngestConsumer::Collaborators ingest;
  ingest.memory_store = runtime->memory_store;
  ingest.vector_store = runtime->vector_store;
  ingest.memory_cache = runtime->cache_store;
  ingest.embed_text = embed;
  ingest.settings = cs;
  ingest.conflict_resolver = std::make_shared<ConflictResolver>(generate, cs);
  if (auto bus = runtime->event_bus) {
    ingest.publish_conflict_event = [bus](std::string subject, nlohmann::ordered_json payload) -> Task<void> {
      auto event = MneraEventModel::from_json(payload);
      co_await bus->publish_event(std::move(subject), std::move(event));
    };
  }
  runtime->ingest_consumer = std::make_shared<MemoryIngestConsumer>(std::move(ingest));
  runtime->query_service = std::make_shared<MemoryQueryService>(runtime->memory_store, runtime->vector_store, embed);
  runtime->recall_service = std::make_shared<RecallService>(RecallService::Collaborators{
      .memory_store = runtime->memory_store,
      .vector_store = runtime->vector_store,
      .query_service = runtime->query_service,
      .cache_service = runtime->cache_service,
      .cache_similarity_threshold = settings->cache_similarity_threshold,
  });

  runtime->started_at = std::chrono::steady_clock::now();
  runtime->session_leases = std::make_shared<SessionLeaseStore>();
  runtime->generate_id = [] { return uuid4(); };
  return runtime;
}

Task<void> close_runtime(std::shared_ptr<RuntimeServices> runtime) {
  if (runtime->workspace_watcher) co_await runtime->workspace_watcher->stop();
  if (runtime->event_bus) co_await runtime->event_bus->close();
  co_await runtime->ollama_client->aclose();
  co_await runtime->memory_store->close();
  co_await runtime->vector_store->close();
  co_await runtime->cache_store->close();
}

Task<nlohmann::ordered_json> RuntimeServices::status_service() {
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  const bool embedded = settings->is_embedded();
  auto memory = memory_store;
  auto vectors = vector_store;
  // Probes are named before they are awaited (a lambda temporary inside co_await is destroyed
  // twice by g++ 12).
  auto connect_memory = [memory] { return memory->connect(); };
  auto connect_vectors = [vectors] { return vectors->connect(); };
  if (embedded) {
    services["sqlite"] = (co_await service_health(std::move(connect_memory))).to_json();
    services["vectors"] = (co_await service_health(std::move(connect_vectors))).to_json();
    if (settings->tollvex_configured()) {
      std::shared_ptr<const MneraEngineSettings> cs = settings;
      // A client of its own for this probe, closed also when the probe fails.
      auto probe_model_service = [cs]() -> Task<bool> {
        auto probe = get_llm_client(cs);
        std::exception_ptr failure;
        bool healthy = false;
        try {
          healthy = co_await probe->health_check();
        } catch (...) {
          failure = std::current_exception();
        }
        co_await probe->aclose();
        if (failure) std::rethrow_exception(failure);
        co_return healthy;
      };
      services["tollvex"] = (co_await service_health(std::move(probe_model_service))).to_json();
    }
    services["disk"] = disk_health(settings->data_dir_path()).to_json();  // carries no latency
  } else {
    auto cache = cache_store;
    auto bus = event_bus;
    auto client = ollama_client;
    auto ping_cache = [cache] { return cache->ping(); };
    auto connect_bus = [bus] { return bus->connect(); };
    auto check_model_service = [client] { return client->health_check(); };
    services["postgres"] = (co_await service_health(std::move(connect_memory))).to_json();
    services["redis"] = (co_await service_health(std::move(ping_cache))).to_json();
    services["qdrant"] = (co_await service_health(std::move(connect_vectors))).to_json();
    if (bus) {
      services["nats"] = (co_await service_health(std::move(connect_bus))).to_json();
    } else {
      ServiceHealth disabled;  // nothing probed: no latency
      disabled.error = "Consumers disabled";
      services["nats"] = disabled.to_json();
    }
    services["tollvex"] = (co_await service_health(std::move(check_model_service))).to_json();
  }

  // The statistics and agents come from the memory store: while it is unhealthy (or fails them)
  // the status still answers, with that store unhealthy, its figures unknown (null, not 0) and no
  // agents.
  MneraStatsModel stats;
  bool stats_known = false;
  nlohmann::ordered_json active = nlohmann::ordered_json::array();
  auto& store_health = services[embedded ? "sqlite" : "postgres"];
  if (store_health["healthy"].get<bool>()) {
    try {
      stats = co_await memory_store->get_mnera_stats();
      for (const auto& agent : co_await memory_store->list_active_agents()) active.push_back(agent.to_json());
      stats_known = true;
    } catch (const std::exception& e) {
      stats = MneraStatsModel{};
      active = nlohmann::ordered_json::array();
      store_health["healthy"] = false;
      store_health["error"] = e.what();
    }
  }
  // An unhealthy vector store (no sqlite-vec extension, say) is reported above with its message;
  // its count is unknown. A store that passed its probe and then fails the count is reported
  // unhealthy with that failure.
  bool vectors_known = false;
  const char* vectors_name = embedded ? "vectors" : "qdrant";
  auto& vectors_health = services[vectors_name];
  if (vectors_health["healthy"].get<bool>()) {
    try {
      stats.qdrant_vector_count = co_await vector_store->count_vectors();
      vectors_known = true;
    } catch (const std::exception& e) {
      vectors_health["healthy"] = false;
      vectors_health["error"] = e.what();
    }
  }
  nlohmann::ordered_json stats_json = stats.to_json();
  if (!stats_known) {
    for (auto& [name, value] : stats_json.items()) {
      if (name != "qdrant_vector_count") value = nullptr;
    }
  }
  if (!vectors_known) stats_json["qdrant_vector_count"] = nullptr;

  bool healthy = true;
  for (auto& [name, health] : services.items()) healthy = healthy && health["healthy"].get<bool>();

  nlohmann::ordered_json status;
  status["healthy"] = healthy;
  status["version"] = ENGINE_VERSION;
  status["uptime_seconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at).count();
  status["services"] = services;
  status["stats"] = std::move(stats_json);
  status["active_agents"] = active;
  co_return status;
}

Task<nlohmann::ordered_json> RuntimeServices::readiness() {
  auto status = co_await status_service();
  auto checklist = co_await ollama_client->embeddings_check();
  nlohmann::ordered_json checks = nlohmann::ordered_json::object();
  bool dependencies_ready = true;
  for (auto& [name, health] : status["services"].items()) {
    checks[name] = health;
    if (name == "nats" && !settings->enable_consumers) continue;
    dependencies_ready = dependencies_ready && health["healthy"].get<bool>();
  }
  checks["embeddings"] = checklist;
  bool ok =
      checklist.is_object() && checklist.contains("ok") && checklist["ok"].is_boolean() && checklist["ok"].get<bool>();
  nlohmann::ordered_json result;
  result["ready"] = dependencies_ready && ok;
  result["checks"] = checks;
  co_return result;
}

}  // namespace mnera
