#include "api/routes/memory_records.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "api/http/request_validation.h"
#include "common/text.h"
#include "common/validation.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

// Reads a whole body object as record T (T::read), throwing ValidationError on any failure.
template <class T>
T read_body(const ojson& body, std::string_view class_name) {
  ObjectReader reader(body, class_name);
  T value = T::read(reader);
  reader.finish();
  return value;
}

// The same with a reading function for records that have no read member.
template <class F>
auto read_body_with(const ojson& body, std::string_view class_name, F read) {
  ObjectReader reader(body, class_name);
  auto value = read(reader);
  reader.finish();
  return value;
}

ojson refs_json(const std::vector<DeferredMemoryRef>& refs) {
  ojson out = ojson::array();
  for (const auto& ref : refs) out.push_back(ref.to_json());
  return out;
}

template <class T>
ojson records_json(const std::vector<T>& records) {
  ojson out = ojson::array();
  for (const auto& record : records) out.push_back(record.to_json());
  return out;
}

int as_int(std::int64_t value) { return static_cast<int>(value); }

}  // namespace

ojson float_list_json(const std::vector<float>& values) {
  ojson out = ojson::array();
  char buffer[32];
  for (float v : values) {
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    *end = '\0';
    out.push_back(ec == std::errc() ? std::strtod(buffer, nullptr) : static_cast<double>(v));
  }
  return out;
}

// ---- remember, recall, search ----

RememberRequest RememberRequest::read(ObjectReader& r) {
  RememberRequest q;
  q.content = r.required_string("content");
  q.type = r.required_enum("type", MEMORY_TYPES);
  q.importance = r.float_or("importance", 0.5);
  q.project = r.optional_string("project");
  q.tags = r.string_list("tags");
  return q;
}
RememberRequest RememberRequest::from_json(const ojson& body) {
  return read_body<RememberRequest>(body, "RememberRequest");
}

ojson RememberResponse::to_json() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["content_hash"] = content_hash;
  j["memory_type"] = memory_type;
  j["importance"] = importance;
  j["duplicate"] = duplicate;
  j["secrets_stripped"] = secrets_stripped;
  return j;
}

RecallRequest RecallRequest::read(ObjectReader& r) {
  RecallRequest q;
  q.query = r.required_string("query");
  q.limit = as_int(r.int_or("limit", RECALL_LIMIT_DEFAULT, {.ge = 1, .le = RECALL_LIMIT_MAX}));
  q.filter = r.optional_object("filter", "MemoryFilterModel", MemoryFilterModel::read);
  return q;
}
RecallRequest RecallRequest::from_json(const ojson& body) { return read_body<RecallRequest>(body, "RecallRequest"); }

template <class Item>
ojson RecallAnswer<Item>::to_json() const {
  ojson j = ojson::object();
  j["memories"] = records_json(memories);
  j["total"] = total;
  j["query_ms"] = query_ms;
  j["truncated"] = truncated;
  j["deferred"] = refs_json(deferred);
  j["retrieval_mode"] = retrieval_mode;
  return j;
}
template struct RecallAnswer<LeanMemory>;
template struct RecallAnswer<ScoredMemoryRecord>;

SearchRequest SearchRequest::read(ObjectReader& r) {
  SearchRequest q;
  q.query = r.required_string("query");
  q.filter = r.optional_object("filter", "MemoryFilterModel", MemoryFilterModel::read);
  q.page = as_int(r.int_or("page", 1, {.ge = 1, .le = std::numeric_limits<int>::max()}));
  q.page_size = as_int(r.int_or("page_size", SEARCH_PAGE_SIZE_DEFAULT, {.ge = 1, .le = SEARCH_PAGE_SIZE_MAX}));
  return q;
}
SearchRequest SearchRequest::from_json(const ojson& body) { return read_body<SearchRequest>(body, "SearchRequest"); }

ojson SearchResponseModel::to_json() const {
  ojson j = ojson::object();
  j["memories"] = records_json(memories);
  j["total"] = total;
  j["page"] = page;
  j["page_size"] = page_size;
  j["has_more"] = has_more;
  j["truncated"] = truncated;
  j["deferred"] = refs_json(deferred);
  j["retrieval_mode"] = retrieval_mode;
  return j;
}

// ---- the smaller memory operations ----

ForgetRequest ForgetRequest::from_json(const ojson& body) {
  return read_body_with(body, "ForgetRequest",
                        [](ObjectReader& r) { return ForgetRequest{r.required_string("memory_id")}; });
}

ojson ForgetResponse::to_json() const {
  ojson j = ojson::object();
  j["success"] = success;
  j["archived_id"] = archived_id;
  return j;
}

GetByIdRequest GetByIdRequest::from_json(const ojson& body) {
  return read_body_with(body, "GetByIdRequest", [](ObjectReader& r) {
    GetByIdRequest q;
    q.memory_id = r.required_string("memory_id");
    q.include_archived = r.bool_or("include_archived", false);
    return q;
  });
}

ojson GetByIdResponse::to_json() const {
  ojson j = ojson::object();
  j["memory"] = memory ? memory->to_json() : ojson(nullptr);
  j["found"] = found;
  return j;
}

AgentHeartbeatRequest agent_heartbeat_from_json(const ojson& body) {
  return read_body_with(body, "AgentHeartbeatRequest", [](ObjectReader& r) {
    AgentHeartbeatRequest q;
    q.id = r.required_string("id");
    q.agent_type = r.required_string("agent_type");
    q.display_name = r.required_string("display_name");
    return q;
  });
}

ShareRequest ShareRequest::from_json(const ojson& body) {
  return read_body_with(body, "ShareRequest", [](ObjectReader& r) {
    ShareRequest q;
    q.memory_id = r.required_string("memory_id");
    q.target_agents = r.string_list("target_agents");
    return q;
  });
}

ojson ShareResponse::to_json() const {
  ojson j = ojson::object();
  j["success"] = success;
  j["shared_with"] = shared_with;
  return j;
}

CacheCheckRequest CacheCheckRequest::from_json(const ojson& body) {
  return read_body_with(body, "CacheCheckRequest", [](ObjectReader& r) {
    CacheCheckRequest q;
    q.query = r.required_string("query");
    q.model = r.required_string("model");
    q.context_depth = r.int_or("context_depth", 1);
    return q;
  });
}

ojson CacheCheckResponse::to_json() const {
  ojson j = ojson::object();
  j["hit"] = hit;
  j["entry"] = entry ? entry->to_json() : ojson(nullptr);
  j["similarity"] = similarity ? ojson(*similarity) : ojson(nullptr);
  return j;
}

TimelineQuery TimelineQuery::from_query(const Request& request) {
  ObjectReader r(query_object(request), "", InputMode::text);
  TimelineQuery q;
  q.days = as_int(r.int_or("days", 30, {.ge = 1, .le = 365}));
  r.finish();
  return q;
}

ListMemoriesQuery ListMemoriesQuery::from_query(const Request& request) {
  ObjectReader r(query_object(request), "", InputMode::text);
  ListMemoriesQuery q;
  q.project_id = r.optional_string("project_id");
  q.global_only = r.bool_or("global_only", false);
  q.page = as_int(r.int_or("page", 1, {.ge = 1, .le = std::numeric_limits<int>::max()}));
  q.page_size = as_int(r.int_or("page_size", 50, {.ge = 1, .le = 200}));
  r.finish();
  return q;
}

ojson ListMemoriesResponse::to_json() const {
  ojson j = ojson::object();
  j["memories"] = records_json(memories);
  j["total"] = total;
  j["page"] = page;
  j["page_size"] = page_size;
  j["has_more"] = has_more;
  return j;
}

MemoryResolveRequest MemoryResolveRequest::from_json(const ojson& body) {
  return read_body_with(body, "MemoryResolveRequest", [](ObjectReader& r) {
    MemoryResolveRequest q;
    q.project = r.required_string("project");
    q.memory_uri = r.required_string("memory_uri");
    q.max_bytes =
        as_int(r.int_or("max_bytes", MEMORY_RESOLVE_MAX_BYTES_DEFAULT, {.ge = 1, .le = MEMORY_RESOLVE_MAX_BYTES_CAP}));
    q.max_tokens = as_int(
        r.int_or("max_tokens", MEMORY_RESOLVE_MAX_TOKENS_DEFAULT, {.ge = 1, .le = MEMORY_RESOLVE_MAX_TOKENS_CAP}));
    return q;
  });
}

ojson MemoryResolveResponse::to_json() const {
  ojson j = ojson::object();
  j["memory_uri"] = memory_uri;
  j["project_id"] = project_id;
  j["content"] = content;
  j["token_estimate"] = token_estimate;
  j["byte_count"] = byte_count;
  j["truncated"] = truncated;
  j["provenance"] = provenance;
  j["version"] = version;
  j["representation_expires_at"] = representation_expires_at;
  return j;
}

EmbedRequest EmbedRequest::from_json(const ojson& body) {
  return read_body_with(body, "EmbedRequest", [](ObjectReader& r) {
    return EmbedRequest{r.required_string("text", {.min_length = 1, .max_length = EMBED_TEXT_MAX_CHARS})};
  });
}

ObserveRequest ObserveRequest::from_json(const ojson& body) {
  return read_body_with(body, "ObserveRequest", [](ObjectReader& r) {
    ObserveRequest q;
    q.project = r.required_string("project");
    q.content = r.required_string("content");
    q.type = r.string_or("type", "fact");
    q.tags = r.string_list("tags");
    q.session_id = r.optional_string("session_id");
    return q;
  });
}

MemoryResolveResponse MemoryResolveResponse::of(const StoredMemoryRecord& memory, const MemoryResolveRequest& body) {
  MemoryResolveResponse answer;
  answer.content = memory.content;
  if (answer.content.size() > static_cast<std::size_t>(body.max_bytes)) {
    answer.content = utf8_byte_prefix(answer.content, static_cast<std::size_t>(body.max_bytes));
    answer.truncated = true;
  }
  answer.token_estimate = mnera::token_estimate(answer.content);
  if (answer.token_estimate > body.max_tokens) {
    answer.content = cp_prefix(answer.content, static_cast<std::size_t>(body.max_tokens) * 4);
    answer.token_estimate = body.max_tokens;
    answer.truncated = true;
  }
  answer.memory_uri = body.memory_uri;
  answer.project_id = memory.project_id;
  answer.byte_count = static_cast<std::int64_t>(answer.content.size());
  answer.version = memory.content_hash;
  answer.representation_expires_at = format_offset(std::chrono::floor<std::chrono::seconds>(now_utc()) +
                                                   std::chrono::hours(MEMORY_REPRESENTATION_TTL_HOURS));
  return answer;
}

ojson graph_json(const std::vector<StoredMemoryRecord>& memories, const std::vector<AgentRegistrationModel>& agents) {
  ojson nodes = ojson::array();
  ojson edges = ojson::array();
  for (const auto& memory : memories) {
    ojson node = ojson::object();
    node["id"] = memory.id;
    node["memory_type"] = memory.memory_type;
    node["importance"] = memory.importance;
    node["source_agent"] = memory.source_agent;
    node["project_id"] = memory.project_id;
    node["tags"] = memory.tags;
    node["access_count"] = memory.access_count;
    node["created_at"] = memory.created_at;
    node["supersedes"] = memory.supersedes ? ojson(*memory.supersedes) : ojson(nullptr);
    nodes.push_back(std::move(node));
    if (memory.supersedes) {
      edges.push_back({{"source", memory.id}, {"target", *memory.supersedes}, {"weight", 1.0}, {"type", "supersedes"}});
    }
  }
  ojson agent_list = ojson::array();
  for (const auto& agent : agents) {
    agent_list.push_back({{"id", agent.id},
                          {"display_name", agent.display_name},
                          {"agent_type", agent.agent_type},
                          {"status", agent.status}});
  }
  return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}, {"agents", std::move(agent_list)}};
}

}  // namespace mnera
