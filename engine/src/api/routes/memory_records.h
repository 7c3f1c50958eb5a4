// Request and answer records of the memory routes (remember, recall, search and the smaller memory
// operations). Requests are read with from_json (body) or from_query (query parameters) and throw
// ValidationError listing every failing member; answers are written by to_json in member order.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/http/http_types.h"
#include "api/routes/char_budget.h"
#include "api/routes/resource_refs.h"
#include "core/models.h"
#include "core/response_limits.h"
#include "memory/recall_service.h"
#include "recall_cache/semantic_cache.h"
#include "store/store_records.h"

namespace mnera {

class ObjectReader;

// Embeddings and other model numbers are single precision; written as their shortest decimal
// form (0.1f as 0.1, not 0.10000000149011612).
nlohmann::ordered_json float_list_json(const std::vector<float>& values);

// ---- remember, recall, search ----

struct RememberRequest {
  std::string content;
  std::string type;  // a MEMORY_TYPES value
  double importance = 0.5;
  std::optional<std::string> project;
  std::vector<std::string> tags;

  static RememberRequest read(ObjectReader& reader);
  static RememberRequest from_json(const nlohmann::ordered_json& body);
};

struct RememberResponse {
  std::string id;
  std::string content_hash;
  std::string memory_type;
  double importance = 0.0;
  bool duplicate = false;
  bool secrets_stripped = false;

  nlohmann::ordered_json to_json() const;
};

struct RecallRequest {
  std::string query;
  int limit = RECALL_LIMIT_DEFAULT;  // 1 .. RECALL_LIMIT_MAX
  std::optional<MemoryFilterModel> filter;

  static RecallRequest read(ObjectReader& reader);
  static RecallRequest from_json(const nlohmann::ordered_json& body);
};

// A recall answer over lean items (the default) or scored memories (with the query flag `debug`).
template <class Item>
struct RecallAnswer {
  std::vector<Item> memories;
  std::int64_t total = 0;
  std::int64_t query_ms = 0;
  bool truncated = false;
  std::vector<DeferredMemoryRef> deferred;
  std::string retrieval_mode = "semantic";

  nlohmann::ordered_json to_json() const;
};
using LeanRecallResponse = RecallAnswer<LeanMemory>;
using RecallResponseModel = RecallAnswer<ScoredMemoryRecord>;

struct SearchRequest {
  std::string query;
  std::optional<MemoryFilterModel> filter;
  int page = 1;                              // at least 1
  int page_size = SEARCH_PAGE_SIZE_DEFAULT;  // 1 .. SEARCH_PAGE_SIZE_MAX

  static SearchRequest read(ObjectReader& reader);
  static SearchRequest from_json(const nlohmann::ordered_json& body);
};

// The search answer as the route gives it (the service's page plus the budget's members).
struct SearchResponseModel {
  std::vector<ScoredMemoryRecord> memories;
  std::int64_t total = 0;
  int page = 1;
  int page_size = SEARCH_PAGE_SIZE_DEFAULT;
  bool has_more = false;
  bool truncated = false;
  std::vector<DeferredMemoryRef> deferred;
  std::string retrieval_mode = "semantic";

  nlohmann::ordered_json to_json() const;
};

// ---- the smaller memory operations ----

struct ForgetRequest {
  std::string memory_id;
  static ForgetRequest from_json(const nlohmann::ordered_json& body);
};

struct ForgetResponse {
  bool success = false;
  std::string archived_id;
  nlohmann::ordered_json to_json() const;
};

struct GetByIdRequest {
  std::string memory_id;
  bool include_archived = false;
  static GetByIdRequest from_json(const nlohmann::ordered_json& body);
};

struct GetByIdResponse {
  std::optional<StoredMemoryRecord> memory;
  bool found = false;
  nlohmann::ordered_json to_json() const;
};

// The body of POST /api/v1/agents/heartbeat (all three members required).
AgentHeartbeatRequest agent_heartbeat_from_json(const nlohmann::ordered_json& body);

struct ShareRequest {
  std::string memory_id;
  std::vector<std::string> target_agents;
  static ShareRequest from_json(const nlohmann::ordered_json& body);
};

struct ShareResponse {
  bool success = false;
  std::vector<std::string> shared_with;
  nlohmann::ordered_json to_json() const;
};

struct CacheCheckRequest {
  std::string query;
  std::string model;
  std::int64_t context_depth = 1;
  static CacheCheckRequest from_json(const nlohmann::ordered_json& body);
};

struct CacheCheckResponse {
  bool hit = false;
  std::optional<CachedQueryResult> entry;
  std::optional<double> similarity;
  nlohmann::ordered_json to_json() const;
};

// Query of GET /api/v1/memories/timeline.
struct TimelineQuery {
  int days = 30;  // 1 .. 365
  static TimelineQuery from_query(const Request& request);
};

// Query of GET /api/v1/memories.
struct ListMemoriesQuery {
  std::optional<std::string> project_id;
  bool global_only = false;
  int page = 1;        // at least 1
  int page_size = 50;  // 1 .. 200
  static ListMemoriesQuery from_query(const Request& request);
};

struct ListMemoriesResponse {
  std::vector<StoredMemoryRecord> memories;
  std::int64_t total = 0;
  int page = 1;
  int page_size = 50;
  bool has_more = false;
  nlohmann::ordered_json to_json() const;
};

struct MemoryResolveRequest {
  std::string project;
  std::string memory_uri;
  int max_bytes = MEMORY_RESOLVE_MAX_BYTES_DEFAULT;    // 1 .. MEMORY_RESOLVE_MAX_BYTES_CAP
  int max_tokens = MEMORY_RESOLVE_MAX_TOKENS_DEFAULT;  // 1 .. MEMORY_RESOLVE_MAX_TOKENS_CAP
  static MemoryResolveRequest from_json(const nlohmann::ordered_json& body);
};

struct MemoryResolveResponse {
  std::string memory_uri;
  std::string project_id;
  std::string content;
  std::int64_t token_estimate = 0;
  std::int64_t byte_count = 0;
  bool truncated = false;
  std::string provenance = "memory";
  std::string version;
  std::string representation_expires_at;

  // The memory's text cut to the request's byte and then token bounds, expiring in
  // MEMORY_REPRESENTATION_TTL_HOURS.
  static MemoryResolveResponse of(const StoredMemoryRecord& memory, const MemoryResolveRequest& request);
  nlohmann::ordered_json to_json() const;
};

// The memory graph: a node per memory, a "supersedes" edge per replaced memory, and the agents.
nlohmann::ordered_json graph_json(const std::vector<StoredMemoryRecord>& memories,
                                  const std::vector<AgentRegistrationModel>& agents);

// Longest text of an embed request, in characters.
inline constexpr std::size_t EMBED_TEXT_MAX_CHARS = 16000;

struct EmbedRequest {
  std::string text;  // 1 .. EMBED_TEXT_MAX_CHARS characters
  static EmbedRequest from_json(const nlohmann::ordered_json& body);
};

struct ObserveRequest {
  std::string project;
  std::string content;
  std::string type = "fact";  // checked by the write path, not here
  std::vector<std::string> tags;
  std::optional<std::string> session_id;
  static ObserveRequest from_json(const nlohmann::ordered_json& body);
};

}  // namespace mnera
