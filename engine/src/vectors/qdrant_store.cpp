#include "vectors/qdrant_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "common/http_client.h"
#include "common/json_input.h"
#include "core/config.h"

namespace mnera {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Short calls; a search over a large collection gets the longer read limit.
HttpTimeouts qdrant_timeouts() {
  HttpTimeouts t = HttpTimeouts::all(std::chrono::seconds(10));
  t.read = std::chrono::seconds(30);
  return t;
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A range bound as Qdrant compares it: numbers as they are, times as RFC 3339 UTC.
ordered_json range_bound(const json& bound) {
  if (bound.is_string()) return format_wire(parse_iso(bound.get<std::string>()));
  return bound;
}

std::string error_text(const std::string& body) {
  json doc = parse_json_input_or_discarded<json>(body);
  if (doc.is_object() && doc.contains("status") && doc["status"].is_object() && doc["status"].contains("error") &&
      doc["status"]["error"].is_string()) {
    return doc["status"]["error"].get<std::string>();
  }
  return body.size() > 500 ? body.substr(0, 500) + "..." : body;
}

ordered_json has_id(const std::string& id) {
  return {{"must", ordered_json::array({{{"has_id", ordered_json::array({id})}}})}};
}

// A part of an answer whose shape is not the one the API documents: the answer is refused like an
// error answer, with the status it came with.
[[noreturn]] void wrong_shape(const std::string& where, const std::string& what) {
  throw QdrantError(200, "Qdrant " + where + " gave an unexpected answer: " + what);
}

// The member `key` of an answer object, or nullptr when absent (or null); `where` names the call.
const json* member(const json& object, const char* key, const std::string& where) {
  if (!object.is_object()) wrong_shape(where, std::string("not an object where '") + key + "' was expected");
  auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// The list member `key` of an answer object; an absent one is empty.
const json& list_member(const json& object, const char* key, const std::string& where) {
  static const json empty = json::array();
  const json* value = member(object, key, where);
  if (value == nullptr) return empty;
  if (!value->is_array()) wrong_shape(where, std::string("'") + key + "' is not a list");
  return *value;
}

// A point's id, as text (Qdrant ids are UUID texts or whole numbers).
std::string point_id(const json& point, const std::string& where) {
  const json* id = member(point, "id", where);
  if (id == nullptr || !(id->is_string() || id->is_number_integer())) wrong_shape(where, "a point without a valid id");
  return id->is_string() ? id->get<std::string>() : id->dump();
}

double point_score(const json& point, const std::string& where) {
  const json* score = member(point, "score", where);
  if (score == nullptr || !score->is_number()) wrong_shape(where, "a hit without a numeric score");
  return score->get<double>();
}

std::vector<VectorHit> hits_of(const json& result, const std::string& where) {
  std::vector<VectorHit> hits;
  for (const auto& p : list_member(result, "points", where))
    hits.push_back({point_id(p, where), point_score(p, where)});
  return hits;
}

// A stored vector: numbers within the float range only.
std::vector<float> float_vector(const json& vector, const std::string& where) {
  std::vector<float> out;
  out.reserve(vector.size());
  for (const auto& x : vector) {
    if (!x.is_number()) wrong_shape(where, "a vector element that is not a number");
    double value = x.get<double>();
    if (!(std::abs(value) <= std::numeric_limits<float>::max()))
      wrong_shape(where, "a vector element beyond the float range");
    out.push_back(static_cast<float>(value));
  }
  return out;
}

double epoch_seconds(Instant t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Whether a point's payload tells a write before `cutoff`: its write time, else (a memory point of
// an older engine) its creation time; a point with neither counts as written long ago.
bool written_before_cutoff(const json& payload, Instant cutoff) {
  if (!payload.is_object()) return true;
  auto stamp = payload.find(QDRANT_WRITTEN_AT_MEMBER);
  if (stamp != payload.end() && stamp->is_number()) return stamp->get<double>() < epoch_seconds(cutoff);
  auto created = payload.find("created_at");
  if (created != payload.end() && created->is_string()) {
    if (auto at = try_parse_iso(created->get<std::string>())) return *at < cutoff;
  }
  return true;
}

}  // namespace

ordered_json qdrant_filter(const VectorFilter& filter) {
  if (!filter) return nullptr;
  ordered_json must = ordered_json::array();
  for (const auto& c : *filter) {
    if (!c.match.is_null()) {
      must.push_back({{"key", c.key}, {"match", {{"value", c.match}}}});
    } else if (c.any) {
      must.push_back({{"key", c.key}, {"match", {{"any", *c.any}}}});
    } else if (!c.gte.is_null() || !c.lte.is_null()) {
      ordered_json range = ordered_json::object();
      if (!c.gte.is_null()) range["gte"] = range_bound(c.gte);
      if (!c.lte.is_null()) range["lte"] = range_bound(c.lte);
      must.push_back({{"key", c.key}, {"range", range}});
    }
  }
  if (must.empty()) return nullptr;
  return {{"must", must}};
}

QdrantMemoryStore::QdrantMemoryStore(std::shared_ptr<const MneraEngineSettings> settings)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load())),
      base_url_(trim_trailing_slashes(settings_->qdrant_url)) {}

Task<json> QdrantMemoryStore::call(std::string method, std::string path, ordered_json body) {
  HttpRequestSpec spec;
  spec.method = method;
  spec.url = base_url_ + path;
  spec.headers.emplace_back("Content-Type", "application/json");
  if (!body.is_null()) spec.body = body.dump();
  spec.timeouts = qdrant_timeouts();
  HttpResponse response = co_await http_request(std::move(spec));
  const std::string where = method + " " + path.substr(0, path.find('?'));
  if (response.status < 200 || response.status >= 300) {
    throw QdrantError(response.status, "Qdrant " + where + " answered " + std::to_string(response.status) + ": " +
                                           error_text(response.body));
  }
  json doc = parse_json_input_or_discarded<json>(response.body);
  if (!doc.is_object() || !doc.contains("result")) {
    throw QdrantError(response.status, "Qdrant " + where + " gave an answer without a result");
  }
  co_return doc["result"];
}

Task<void> QdrantMemoryStore::connect() {
  if (connected_) co_return;
  static constexpr const char* collections[] = {QDRANT_MEMORY_COLLECTION, QDRANT_CACHE_COLLECTION};
  for (const char* name : collections) {
    json listed = co_await call("GET", "/collections", nullptr);
    bool exists = false;
    for (const auto& c : list_member(listed, "collections", "GET /collections")) {
      const json* listed_name = member(c, "name", "GET /collections");
      exists = exists || (listed_name != nullptr && *listed_name == name);
    }
    if (exists) continue;
    ordered_json create = {{"vectors", {{"size", EMBED_DIMS}, {"distance", "Cosine"}}}};
    try {
      co_await call("PUT", std::string("/collections/") + name, std::move(create));
    } catch (const QdrantError& e) {
      // Another client created it between our list and our create.
      if (e.status() != 409) throw;
    }
  }
  connected_ = true;
}

Task<void> QdrantMemoryStore::close() {
  connected_ = false;
  co_return;
}

Task<void> QdrantMemoryStore::upsert(const char* collection, std::string id, std::vector<float> vector,
                                     ordered_json payload) {
  co_await connect();
  if (!payload.is_object()) payload = ordered_json::object();
  payload[QDRANT_WRITTEN_AT_MEMBER] = epoch_seconds(now_utc());
  ordered_json point = {{"id", std::move(id)}, {"vector", std::move(vector)}, {"payload", std::move(payload)}};
  ordered_json body = {{"points", ordered_json::array({std::move(point)})}};
  co_await call("PUT", std::string("/collections/") + collection + "/points?wait=true", std::move(body));
}

Task<void> QdrantMemoryStore::upsert_memory_embedding(std::string memory_id, std::vector<float> vector,
                                                      ordered_json payload) {
  co_await upsert(QDRANT_MEMORY_COLLECTION, std::move(memory_id), std::move(vector), std::move(payload));
}

Task<void> QdrantMemoryStore::upsert_cache_embedding(std::string entry_id, std::vector<float> vector,
                                                     ordered_json payload) {
  co_await upsert(QDRANT_CACHE_COLLECTION, std::move(entry_id), std::move(vector), std::move(payload));
}

Task<std::optional<std::vector<float>>> QdrantMemoryStore::get_memory_embedding(std::string memory_id) {
  co_await connect();
  ordered_json body = {{"ids", ordered_json::array({memory_id})}, {"with_payload", false}, {"with_vector", true}};
  json result =
      co_await call("POST", std::string("/collections/") + QDRANT_MEMORY_COLLECTION + "/points", std::move(body));
  const std::string where = "POST /points";
  if (!result.is_array() || result.empty()) co_return std::nullopt;
  const json* vector = member(result[0], "vector", where);
  if (vector == nullptr || !vector->is_array()) co_return std::nullopt;
  co_return float_vector(*vector, where);
}

Task<json> QdrantMemoryStore::query(const char* collection, ordered_json request) {
  co_await connect();
  co_return co_await call("POST", std::string("/collections/") + collection + "/points/query", std::move(request));
}

Task<std::vector<VectorHit>> QdrantMemoryStore::ranked_memory_hits(ordered_json request, int limit) {
  const auto wanted = static_cast<std::size_t>(limit);
  std::size_t asked = std::min<std::size_t>(wanted + 1, QDRANT_TIE_FETCH_MAX);
  for (;;) {
    request["limit"] = asked;
    auto hits = hits_of(co_await query(QDRANT_MEMORY_COLLECTION, request), "POST /points/query");
    sort_hits(hits);
    // Fewer points than asked: all of them are here. Otherwise a point beyond the last one seen may
    // still tie with the last wanted one, unless the last seen scores below it.
    const bool all_seen =
        hits.size() < asked || hits.size() <= wanted || hits.back().similarity < hits[wanted - 1].similarity;
    if (all_seen || asked >= static_cast<std::size_t>(QDRANT_TIE_FETCH_MAX)) {
      if (hits.size() > wanted) hits.resize(wanted);
      co_return hits;
    }
    asked = std::min<std::size_t>(asked * 2, QDRANT_TIE_FETCH_MAX);
  }
}

Task<std::vector<CacheVectorHit>> QdrantMemoryStore::search_cache(std::vector<float> vector, double threshold,
                                                                  std::string model, int context_depth, Instant now,
                                                                  int limit) {
  const double now_seconds = epoch_seconds(now);
  ordered_json must = ordered_json::array({{{"key", "model"}, {"match", {{"value", model}}}},
                                           {{"key", "context_depth"}, {"match", {{"value", context_depth}}}},
                                           {{"key", "expires_at_ts"}, {"range", {{"gte", now_seconds}}}}});
  if (limit <= 0) {
    co_await connect();
    co_return std::vector<CacheVectorHit>{};
  }
  ordered_json request = {{"query", std::move(vector)},
                          {"limit", limit},
                          {"score_threshold", threshold},
                          {"filter", {{"must", std::move(must)}}},
                          {"with_payload", true}};
  json result = co_await query(QDRANT_CACHE_COLLECTION, std::move(request));
  const std::string where = "POST /points/query";
  std::vector<CacheVectorHit> hits;
  for (const auto& p : list_member(result, "points", where)) {
    CacheVectorHit hit{point_id(p, where), point_score(p, where)};
    const json* payload = member(p, "payload", where);
    if (payload != nullptr && payload->is_object()) hit.payload = ordered_json::parse(payload->dump());
    hits.push_back(std::move(hit));
  }
  co_return hits;
}

Task<std::vector<VectorHit>> QdrantMemoryStore::search_memory_embeddings(std::vector<float> vector, int limit,
                                                                         VectorFilter query_filter,
                                                                         std::optional<double> min_similarity) {
  if (limit <= 0) {
    co_await connect();
    co_return std::vector<VectorHit>{};
  }
  ordered_json request = {{"query", std::move(vector)}};
  ordered_json filter = qdrant_filter(query_filter);
  if (!filter.is_null()) request["filter"] = std::move(filter);
  auto hits = co_await ranked_memory_hits(std::move(request), limit);
  if (min_similarity) {
    std::erase_if(hits, [&](const VectorHit& hit) { return hit.similarity < *min_similarity; });
  }
  co_return hits;
}

Task<void> QdrantMemoryStore::delete_points(const char* collection, std::vector<std::string> ids) {
  co_await connect();
  if (ids.empty()) co_return;
  ordered_json body = {{"points", std::move(ids)}};
  co_await call("POST", std::string("/collections/") + collection + "/points/delete?wait=true", std::move(body));
}

Task<void> QdrantMemoryStore::delete_memory_embeddings(std::vector<std::string> memory_ids) {
  co_await delete_points(QDRANT_MEMORY_COLLECTION, std::move(memory_ids));
}

Task<void> QdrantMemoryStore::delete_cache_embeddings(std::vector<std::string> entry_ids) {
  co_await delete_points(QDRANT_CACHE_COLLECTION, std::move(entry_ids));
}

Task<std::vector<std::string>> QdrantMemoryStore::point_ids(const char* collection,
                                                            std::optional<Instant> written_before) {
  co_await connect();
  const std::string where = "POST /points/scroll";
  std::vector<std::string> ids;
  nlohmann::json offset;  // null: from the start
  // Offsets already asked for: a server that hands one out again would page forever.
  std::set<std::string> asked;
  do {
    ordered_json body = {{"limit", 1000}, {"with_vector", false}};
    if (written_before) {
      body["with_payload"] = ordered_json::array({QDRANT_WRITTEN_AT_MEMBER, "created_at"});
    } else {
      body["with_payload"] = false;
    }
    if (!offset.is_null()) body["offset"] = offset;
    auto result = co_await call("POST", std::string("/collections/") + collection + "/points/scroll", std::move(body));
    for (const auto& point : list_member(result, "points", where)) {
      const json* payload = member(point, "payload", where);
      if (written_before && !written_before_cutoff(payload ? *payload : json(), *written_before)) continue;
      ids.push_back(point_id(point, where));
    }
    const json* next = member(result, "next_page_offset", where);
    offset = next ? *next : json();
    if (!offset.is_null() && !asked.insert(offset.dump()).second) wrong_shape(where, "a page offset given twice");
  } while (!offset.is_null());
  co_return ids;
}

Task<std::vector<std::string>> QdrantMemoryStore::memory_vector_ids() {
  co_return co_await point_ids(QDRANT_MEMORY_COLLECTION);
}

Task<std::vector<std::string>> QdrantMemoryStore::cache_vector_ids() {
  co_return co_await point_ids(QDRANT_CACHE_COLLECTION);
}

Task<std::vector<std::string>> QdrantMemoryStore::memory_vector_ids_written_before(Instant cutoff) {
  co_return co_await point_ids(QDRANT_MEMORY_COLLECTION, cutoff);
}

Task<std::vector<std::string>> QdrantMemoryStore::cache_vector_ids_written_before(Instant cutoff) {
  co_return co_await point_ids(QDRANT_CACHE_COLLECTION, cutoff);
}

Task<void> QdrantMemoryStore::set_archived(std::string memory_id, bool archived) {
  co_await connect();
  // Addressed through a filter, so that a memory without a point is left alone instead of failing.
  ordered_json body = {{"payload", {{"is_archived", archived}}}, {"filter", has_id(memory_id)}};
  co_await call("POST", std::string("/collections/") + QDRANT_MEMORY_COLLECTION + "/points/payload?wait=true",
                std::move(body));
}

Task<void> QdrantMemoryStore::mark_memory_archived(std::string memory_id) {
  co_await set_archived(std::move(memory_id), true);
}

Task<void> QdrantMemoryStore::mark_memory_restored(std::string memory_id) {
  co_await set_archived(std::move(memory_id), false);
}

Task<std::vector<VectorHit>> QdrantMemoryStore::find_similar(std::string memory_id, int limit, double threshold) {
  auto stored = co_await get_memory_embedding(std::move(memory_id));
  if (!stored || limit <= 0) co_return std::vector<VectorHit>{};
  ordered_json request = {{"query", std::move(*stored)}, {"score_threshold", threshold}};
  co_return co_await ranked_memory_hits(std::move(request), limit);
}

Task<std::int64_t> QdrantMemoryStore::count_vectors() {
  co_await connect();
  ordered_json body = {{"exact", true}};
  json result =
      co_await call("POST", std::string("/collections/") + QDRANT_MEMORY_COLLECTION + "/points/count", std::move(body));
  const json* count = member(result, "count", "POST /points/count");
  if (count == nullptr) co_return 0;
  if (!count->is_number_integer()) wrong_shape("POST /points/count", "a count that is not a whole number");
  co_return count->get<std::int64_t>();
}

}  // namespace mnera
