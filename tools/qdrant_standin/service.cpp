#include "service.h"

#include <algorithm>
#include <chrono>

#include "vectors/dot_kernel.h"

namespace qdrant_standin {

using nlohmann::json;
using standin::Reply;
using standin::Request;

namespace {

Reply answer(int status, const json& body) { return {status, body.dump()}; }

Reply error_answer(int status, const std::string& message) {
  return answer(status, {{"status", {{"error", message}}}, {"time", 0.0}});
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The route a request names ("" when unknown), and the collection it addresses.
std::string route_name(const std::string& method, const std::vector<std::string>& parts, std::string& collection) {
  if (parts.empty() || parts[0] != "collections") return "";
  if (parts.size() == 1) return method == "GET" ? "list_collections" : "";
  collection = parts[1];
  if (parts.size() == 2) {
    if (method == "PUT") return "create_collection";
    if (method == "GET") return "get_collection";
    return "";
  }
  if (parts[2] != "points") return "";
  if (parts.size() == 3) {
    if (method == "PUT") return "upsert";
    if (method == "POST") return "retrieve";
    return "";
  }
  if (parts.size() == 4 && method == "POST") {
    const std::string& op = parts[3];
    if (op == "query" || op == "delete" || op == "count" || op == "payload" || op == "scroll") return op;
  }
  return "";
}

bool flag(const json& body, const char* name, bool fallback) {
  if (!body.contains(name) || body[name].is_null()) return fallback;
  if (!body[name].is_boolean())
    throw ApiError(400, std::string("Format error in JSON body: ") + name + " must be a boolean");
  return body[name].get<bool>();
}

// The payload members a scroll answers: all (true, Qdrant's default there), none (false), or those
// named by a list of keys.
std::optional<std::vector<std::string>> payload_selection(const json& body) {
  if (!body.contains("with_payload") || body["with_payload"].is_null()) return std::vector<std::string>{"*"};
  const json& w = body["with_payload"];
  if (w.is_boolean()) return w.get<bool>() ? std::optional(std::vector<std::string>{"*"}) : std::nullopt;
  if (!w.is_array()) throw ApiError(400, "Format error in JSON body: with_payload must be a boolean or a list of keys");
  std::vector<std::string> keys;
  for (const auto& key : w) {
    if (!key.is_string()) throw ApiError(400, "Format error in JSON body: with_payload keys must be texts");
    keys.push_back(key.get<std::string>());
  }
  return keys;
}

json selected_payload(const json& payload, const std::vector<std::string>& keys) {
  if (keys.size() == 1 && keys[0] == "*") return payload;
  json out = json::object();
  for (const auto& key : keys) {
    if (payload.is_object() && payload.contains(key)) out[key] = payload[key];
  }
  return out;
}

json filter_of(const json& body) { return body.contains("filter") ? body["filter"] : json(); }

std::vector<json> ids_of(const json& list) {
  if (!list.is_array()) throw ApiError(400, "Format error in JSON body: expected a list of point ids");
  std::vector<json> ids;
  for (const auto& id : list) ids.push_back(parse_point_id(id));
  return ids;
}

json point_json(const Point& p, bool with_payload, bool with_vector) {
  json out = {{"id", p.id}, {"version", p.version}};
  if (with_payload) out["payload"] = p.payload;
  if (with_vector) out["vector"] = p.vector;
  return out;
}

}  // namespace

Reply Service::handle(const Request& request) {
  if (request.path.rfind("/control/", 0) == 0) {
    if (!control_) return error_answer(404, "Not found");
    return control(request);
  }
  std::string collection_name;
  const std::string name = route_name(request.method, split_path(request.path), collection_name);
  Reply reply;
  if (name.empty()) {
    reply = error_answer(404, "Not found: " + request.method + " " + request.path);
  } else {
    if (auto injected = take_injection(name)) {
      reply = error_answer(injected->status, injected->error);
      reply.drop = injected->drop;
    } else {
      try {
        json body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
          throw ApiError(400, "Format error in JSON body: expected a JSON object");
        }
        const auto started = std::chrono::steady_clock::now();
        json result = route(name, request.method, collection_name, body);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        reply = answer(200, {{"result", result}, {"status", "ok"}, {"time", seconds}});
      } catch (const ApiError& e) {
        reply = error_answer(e.status(), e.what());
      }
    }
  }
  if (control_) {
    json body = json::parse(request.body, nullptr, false);
    std::lock_guard lock(control_mutex_);
    log_.push_back({{"method", request.method},
                    {"path", request.target},
                    {"route", name},
                    {"body", body.is_discarded() ? json(request.body) : body},
                    {"status", reply.drop ? 0 : reply.status}});
  }
  return reply;
}

std::optional<Injection> Service::take_injection(const std::string& route) {
  std::lock_guard lock(control_mutex_);
  auto it = std::find_if(injections_.begin(), injections_.end(),
                         [&](const Injection& i) { return i.route == "any" || i.route == route; });
  if (it == injections_.end()) return std::nullopt;
  Injection taken = *it;
  if (--it->remaining == 0) injections_.erase(it);
  return taken;
}

Collection& Service::collection(const std::string& name) {
  auto it = collections_.find(name);
  if (it == collections_.end()) throw ApiError(404, "Not found: Collection `" + name + "` doesn't exist!");
  return it->second;
}

json Service::route(const std::string& name, const std::string& method, const std::string& collection_name,
                    const json& body) {
  (void)method;
  // Searches and reads share the data; what changes it waits for them and has it alone.
  const bool writes = name == "create_collection" || name == "upsert" || name == "delete" || name == "payload";
  std::shared_lock read_lock(data_mutex_, std::defer_lock);
  std::unique_lock write_lock(data_mutex_, std::defer_lock);
  if (writes) {
    write_lock.lock();
  } else {
    read_lock.lock();
  }
  if (name == "list_collections") return list_collections();
  if (name == "create_collection") return create_collection(collection_name, body);
  Collection& c = collection(collection_name);
  if (name == "get_collection") {
    return {{"status", "green"},
            {"points_count", c.points.size()},
            {"config", {{"params", {{"vectors", {{"size", c.size}, {"distance", "Cosine"}}}}}}}};
  }
  if (name == "upsert") return upsert(c, body);
  if (name == "query") return query(c, body);
  if (name == "retrieve") return retrieve(c, body);
  if (name == "delete") return remove(c, body);
  if (name == "count") return count(c, body);
  if (name == "scroll") return scroll(c, body);
  return set_payload(c, body);
}

json Service::list_collections() const {
  json list = json::array();
  for (const auto& [name, c] : collections_) list.push_back({{"name", name}});
  return {{"collections", list}};
}

json Service::create_collection(const std::string& name, const json& body) {
  if (collections_.count(name)) throw ApiError(409, "Wrong input: Collection `" + name + "` already exists!");
  const json vectors = body.value("vectors", json());
  if (!vectors.is_object() || !vectors.contains("size") || !vectors["size"].is_number_unsigned() ||
      vectors["size"].get<std::size_t>() == 0 || !vectors.contains("distance") || !vectors["distance"].is_string()) {
    throw ApiError(400, "Format error in JSON body: vectors needs a positive size and a distance");
  }
  if (vectors["distance"] != "Cosine") {
    throw ApiError(400, "Format error in JSON body: this stand-in offers the distance Cosine only");
  }
  Collection c;
  c.size = vectors["size"].get<std::size_t>();
  collections_.emplace(name, std::move(c));
  return true;
}

json Service::update_result() { return {{"operation_id", operation_id_++}, {"status", "completed"}}; }

json Service::upsert(Collection& c, const json& body) {
  const json points = body.value("points", json());
  if (!points.is_array()) throw ApiError(400, "Format error in JSON body: points must be a list");
  // Checked in full before anything changes: a refused batch leaves the collection as it was.
  std::vector<Point> parsed;
  for (const auto& p : points) {
    if (!p.is_object()) throw ApiError(400, "Format error in JSON body: a point must be an object");
    Point point;
    point.id = parse_point_id(p.value("id", json()));
    point.vector = parse_vector(p.value("vector", json()), c.size);
    point.vector = normalised(std::move(point.vector));
    json payload = p.value("payload", json::object());
    if (!payload.is_null() && !payload.is_object())
      throw ApiError(400, "Format error in JSON body: payload must be an object");
    point.payload = payload.is_null() ? json::object() : payload;
    parsed.push_back(std::move(point));
  }
  for (auto& point : parsed) {
    point.version = operation_id_;
    c.put(std::move(point));
  }
  return update_result();
}

json Service::query(Collection& c, const json& body) {
  const json q = body.value("query", json());
  if (!q.is_array()) throw ApiError(400, "Format error in JSON body: this stand-in answers queries by a vector only");
  std::vector<float> vector = parse_vector(q, c.size);
  vector = normalised(std::move(vector));
  const Filter filter(filter_of(body), c);
  std::size_t limit = 10;
  if (body.contains("limit") && !body["limit"].is_null()) {
    if (!body["limit"].is_number_integer() || body["limit"].get<std::int64_t>() < 1) {
      throw ApiError(422, "Validation error in JSON body: [limit: value " + body["limit"].dump() +
                              " invalid, must be 1 or larger]");
    }
    limit = body["limit"].get<std::size_t>();
  }
  std::optional<double> threshold;
  if (body.contains("score_threshold") && !body["score_threshold"].is_null()) {
    if (!body["score_threshold"].is_number())
      throw ApiError(400, "Format error in JSON body: score_threshold must be a number");
    threshold = body["score_threshold"].get<double>();
  }
  const bool with_payload = flag(body, "with_payload", false);
  const bool with_vector = flag(body, "with_vector", false);

  struct Scored {
    const Point* point;
    float score;
  };
  std::vector<const Point*> passing;
  std::vector<const float*> rows;
  for (const auto& p : c.points) {
    if (!filter.matches(p)) continue;
    passing.push_back(&p);
    rows.push_back(p.vector.data());
  }
  // Scored with the engine's own scan kernel, in single precision as Qdrant's scores are.
  std::vector<float> scores(passing.size());
  if (!passing.empty()) mnera::dot_rows_at(vector.data(), rows.data(), rows.size(), c.size, scores.data());
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < passing.size(); ++i) {
    if (threshold && scores[i] < *threshold) continue;
    scored.push_back({passing[i], scores[i]});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (scored.size() > limit) scored.resize(limit);
  json out = json::array();
  for (const auto& s : scored) {
    json p = point_json(*s.point, with_payload, with_vector);
    p["score"] = s.score;
    out.push_back(std::move(p));
  }
  return {{"points", out}};
}

json Service::retrieve(Collection& c, const json& body) {
  const bool with_payload = flag(body, "with_payload", true);
  const bool with_vector = flag(body, "with_vector", false);
  json out = json::array();
  for (const auto& id : ids_of(body.value("ids", json()))) {
    if (const Point* p = c.find(id)) out.push_back(point_json(*p, with_payload, with_vector));
  }
  return out;
}

json Service::remove(Collection& c, const json& body) {
  if (body.contains("points")) {
    auto ids = ids_of(body["points"]);
    c.remove_if([&](const Point& p) { return std::find(ids.begin(), ids.end(), p.id) != ids.end(); });
  } else if (body.contains("filter")) {
    const Filter filter(body["filter"], c);
    c.remove_if([&](const Point& p) { return filter.matches(p); });
  } else {
    throw ApiError(400, "Format error in JSON body: delete needs points or a filter");
  }
  return update_result();
}

// Points in id order from `offset` (inclusive), at most `limit`, and the id the next page starts at.
json Service::scroll(Collection& c, const json& body) {
  const Filter filter(filter_of(body), c);
  const std::size_t limit =
      body.contains("limit") && body["limit"].is_number_unsigned() ? body["limit"].get<std::size_t>() : 10;
  if (limit == 0) throw ApiError(422, "Validation error in JSON body: [limit: value 0 invalid, must be 1 or larger]");
  std::optional<json> offset;
  if (body.contains("offset") && !body["offset"].is_null()) offset = body["offset"];
  std::vector<const Point*> ordered;
  for (const auto& p : c.points) {
    if (filter.matches(p) && (!offset || p.id >= *offset)) ordered.push_back(&p);
  }
  std::sort(ordered.begin(), ordered.end(), [](const Point* a, const Point* b) { return a->id < b->id; });
  const auto payload_keys = payload_selection(body);
  const bool with_vector = flag(body, "with_vector", false);
  json points = json::array();
  for (std::size_t i = 0; i < ordered.size() && i < limit; ++i) {
    json p = {{"id", ordered[i]->id}};
    if (payload_keys) p["payload"] = selected_payload(ordered[i]->payload, *payload_keys);
    if (with_vector) p["vector"] = ordered[i]->vector;
    points.push_back(std::move(p));
  }
  json next = ordered.size() > limit ? json(ordered[limit]->id) : json();
  return {{"points", points}, {"next_page_offset", next}};
}

json Service::count(Collection& c, const json& body) {
  const Filter filter(filter_of(body), c);
  std::size_t n = 0;
  for (const auto& p : c.points) n += filter.matches(p) ? 1 : 0;
  return {{"count", n}};
}

json Service::set_payload(Collection& c, const json& body) {
  const json payload = body.value("payload", json());
  if (!payload.is_object()) throw ApiError(400, "Format error in JSON body: payload must be an object");
  std::vector<Point*> targets;
  if (body.contains("points")) {
    for (const auto& id : ids_of(body["points"])) {
      Point* p = c.find(id);
      if (!p)
        throw ApiError(
            404, "Not found: No point with id " + (id.is_string() ? id.get<std::string>() : id.dump()) + " found");
      targets.push_back(p);
    }
  } else if (body.contains("filter")) {
    const Filter filter(body["filter"], c);
    for (auto& p : c.points) {
      if (filter.matches(p)) targets.push_back(&p);
    }
  } else {
    throw ApiError(400, "Format error in JSON body: set payload needs points or a filter");
  }
  for (Point* p : targets) {
    for (const auto& [key, value] : payload.items()) p->payload[key] = value;
    c.index_payload(*p);
    p->version = operation_id_;
  }
  return update_result();
}

Reply Service::control(const Request& request) {
  try {
    std::lock_guard lock(control_mutex_);
    if (request.method == "GET" && request.path == "/control/requests") return answer(200, {{"requests", log_}});
    if (request.method == "POST" && request.path == "/control/reset") {
      injections_.clear();
      log_ = json::array();
      return answer(200, {{"ok", true}});
    }
    if (request.method == "POST" && request.path == "/control/inject") {
      json spec = json::parse(request.body);
      std::vector<json> list = spec.is_array() ? std::vector<json>(spec.begin(), spec.end()) : std::vector<json>{spec};
      for (const auto& one : list) {
        if (!one.is_object()) throw std::invalid_argument("an injection must be a JSON object");
        Injection inj;
        inj.route = one.value("route", inj.route);
        inj.remaining = one.value("count", 1);
        inj.status = one.value("status", inj.status);
        inj.error = one.value("error", inj.error);
        inj.drop = one.value("drop", false);
        if (inj.remaining < 1) throw std::invalid_argument("\"count\" must be at least 1");
        injections_.push_back(std::move(inj));
      }
      return answer(200, {{"ok", true}});
    }
  } catch (const std::exception& e) {
    return error_answer(400, e.what());
  }
  return error_answer(404, "Not found");
}

}  // namespace qdrant_standin
