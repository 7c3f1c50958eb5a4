#include "points.h"

#include <cmath>
#include <functional>
#include <optional>

#include "common/ids.h"
#include "common/time_iso.h"

namespace qdrant_standin {

using nlohmann::json;

Point* Collection::find(const json& id) {
  for (auto& p : points) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

json parse_point_id(const json& id) {
  if (id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
    return id.get<std::uint64_t>();
  }
  if (id.is_string()) {
    if (auto canonical = mnera::canonical_uuid(id.get<std::string>())) return *canonical;
  }
  throw ApiError(400, "Format error in JSON body: value " + id.dump() +
                          " is not a valid point ID, valid values are either an unsigned integer or a UUID");
}

std::vector<float> parse_vector(const json& vector, std::size_t size) {
  if (!vector.is_array()) throw ApiError(400, "Format error in JSON body: vector must be a list of numbers");
  std::vector<float> out;
  out.reserve(vector.size());
  for (const auto& x : vector) {
    if (!x.is_number()) throw ApiError(400, "Format error in JSON body: vector must be a list of numbers");
    out.push_back(x.get<float>());
  }
  if (out.size() != size) {
    throw ApiError(400, "Wrong input: Vector dimension error: expected dim: " + std::to_string(size) + ", got " +
                            std::to_string(out.size()));
  }
  return out;
}

std::vector<float> normalised(std::vector<float> vector) {
  double sum = 0.0;
  for (float x : vector) sum += static_cast<double>(x) * x;
  const double length = std::sqrt(sum);
  if (length < 1e-30) return vector;
  for (float& x : vector) x = static_cast<float>(x / length);
  return vector;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

namespace {

[[noreturn]] void bad_condition(const json& condition) {
  throw ApiError(400, "Format error in JSON body: unsupported filter condition " + condition.dump());
}

// The payload values under `key` (a list value counts as each of its elements).
std::vector<json> values_at(const Point& point, const std::string& key) {
  std::vector<json> out;
  if (!point.payload.is_object() || !point.payload.contains(key)) return out;
  const json& v = point.payload[key];
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e);
  } else {
    out.push_back(v);
  }
  return out;
}

bool same_value(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    // match applies to integers; compare numerically so 1 and 1.0 agree
    return a.get<double>() == b.get<double>();
  }
  return a == b;
}

bool match_condition(const json& match, const std::vector<json>& values) {
  if (match.contains("value")) {
    for (const auto& v : values) {
      if (same_value(v, match["value"])) return true;
    }
    return false;
  }
  if (match.contains("any")) {
    if (!match["any"].is_array()) bad_condition(match);
    for (const auto& v : values) {
      for (const auto& wanted : match["any"]) {
        if (same_value(v, wanted)) return true;
      }
    }
    return false;
  }
  bad_condition(match);
}

// A range bound as a number: numbers as they are, RFC 3339 texts as epoch microseconds.
std::optional<double> bound_value(const json& bound, bool datetime) {
  if (datetime) {
    if (!bound.is_string()) return std::nullopt;
    auto t = mnera::try_parse_iso(bound.get<std::string>());
    if (!t) return std::nullopt;
    return static_cast<double>(t->time_since_epoch().count());
  }
  if (!bound.is_number()) return std::nullopt;
  return bound.get<double>();
}

bool range_condition(const json& range, const std::vector<json>& values) {
  if (!range.is_object()) bad_condition(range);
  bool datetime = false;
  for (const char* op : {"gt", "gte", "lt", "lte"}) {
    if (range.contains(op) && range[op].is_string()) datetime = true;
  }
  for (const char* op : {"gt", "gte", "lt", "lte"}) {
    if (range.contains(op) && !range[op].is_null() && !bound_value(range[op], datetime)) {
      throw ApiError(400,
                     std::string("Format error in JSON body: bad range bound for ") + op + ": " + range[op].dump());
    }
  }
  for (const auto& v : values) {
    auto x = bound_value(v, datetime);
    if (!x) continue;
    auto holds = [&](const char* op, auto cmp) {
      if (!range.contains(op) || range[op].is_null()) return true;
      return cmp(*x, *bound_value(range[op], datetime));
    };
    if (holds("gt", std::greater<>()) && holds("gte", std::greater_equal<>()) && holds("lt", std::less<>()) &&
        holds("lte", std::less_equal<>())) {
      return true;
    }
  }
  return false;
}

bool condition_holds(const json& condition, const Point& point) {
  if (!condition.is_object()) bad_condition(condition);
  if (condition.contains("must")) {
    return matches(condition, point);
  }
  if (condition.contains("has_id")) {
    if (!condition["has_id"].is_array()) bad_condition(condition);
    for (const auto& id : condition["has_id"]) {
      if (parse_point_id(id) == point.id) return true;
    }
    return false;
  }
  if (!condition.contains("key") || !condition["key"].is_string()) bad_condition(condition);
  const auto values = values_at(point, condition["key"].get<std::string>());
  if (condition.contains("match")) return match_condition(condition["match"], values);
  if (condition.contains("range")) return range_condition(condition["range"], values);
  bad_condition(condition);
}

}  // namespace

bool matches(const json& filter, const Point& point) {
  if (filter.is_null()) return true;
  if (!filter.is_object()) bad_condition(filter);
  for (const auto& key : filter.items()) {
    if (key.key() != "must") bad_condition(filter);  // should, must_not, min_should: not offered
  }
  // "must": one condition or a list, read in place (a search asks this of every point).
  auto must = filter.find("must");
  if (must == filter.end() || must->is_null()) return true;
  if (!must->is_array()) return condition_holds(*must, point);
  for (const auto& c : *must) {
    if (!condition_holds(c, point)) return false;
  }
  return true;
}

}  // namespace qdrant_standin
