#include "points.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "common/ids.h"
#include "common/time_iso.h"

namespace qdrant_standin {

using nlohmann::json;

Point* Collection::find(const json& id) {
  auto it = position_of_.find(id.dump());
  return it == position_of_.end() ? nullptr : &points[it->second];
}

void Collection::put(Point point) {
  index_payload(point);
  auto [at, added] = position_of_.try_emplace(point.id.dump(), points.size());
  if (added) {
    points.push_back(std::move(point));
  } else {
    points[at->second] = std::move(point);
  }
}

void Collection::reindex_ids() {
  position_of_.clear();
  for (std::size_t i = 0; i < points.size(); ++i) position_of_.emplace(points[i].id.dump(), i);
}

void Collection::index_payload(Point& point) {
  for (const auto& item : point.payload.items()) slot_of_.emplace(item.key(), slot_of_.size());
  point.slots.assign(slot_of_.size(), nullptr);
  for (const auto& item : point.payload.items()) point.slots[slot_of_.at(item.key())] = &item.value();
}

std::size_t Collection::slot_of(const std::string& key) const {
  auto it = slot_of_.find(key);
  return it == slot_of_.end() ? NO_SLOT : it->second;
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

namespace {

[[noreturn]] void bad_condition(const json& condition) {
  throw ApiError(400, "Format error in JSON body: unsupported filter condition " + condition.dump());
}

bool same_value(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    // match applies to integers; compare numerically so 1 and 1.0 agree
    return a.get<double>() == b.get<double>();
  }
  return a == b;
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

// Calls `each` with the payload values in `slot` (a list value counts as each of its elements)
// until it returns true; true when one did.
template <class Each>
bool any_value(const Point& point, std::size_t slot, Each each) {
  if (slot >= point.slots.size() || point.slots[slot] == nullptr) return false;
  const json& v = *point.slots[slot];
  if (!v.is_array()) return each(v);
  for (const auto& e : v) {
    if (each(e)) return true;
  }
  return false;
}

}  // namespace

struct Filter::Condition {
  enum class Kind { nested, has_id, match_value, match_any, range } kind;
  std::vector<Condition> must;  // nested
  std::vector<json> values;     // has_id: canonical ids; match: the wanted values
  std::size_t slot = Collection::NO_SLOT;
  bool datetime = false;            // range: time bounds
  std::optional<double> bounds[4];  // range: gt, gte, lt, lte
  static constexpr const char* OPS[4] = {"gt", "gte", "lt", "lte"};

  bool holds(const Point& point) const;
};

namespace {

using Condition = Filter::Condition;

std::vector<Condition> read_must(const json& filter, const Collection& c);

Condition read_condition(const json& condition, const Collection& c) {
  if (!condition.is_object()) bad_condition(condition);
  Condition out;
  if (condition.contains("must")) {
    out.kind = Condition::Kind::nested;
    out.must = read_must(condition, c);
    return out;
  }
  if (condition.contains("has_id")) {
    if (!condition["has_id"].is_array()) bad_condition(condition);
    out.kind = Condition::Kind::has_id;
    for (const auto& id : condition["has_id"]) out.values.push_back(parse_point_id(id));
    return out;
  }
  if (!condition.contains("key") || !condition["key"].is_string()) bad_condition(condition);
  out.slot = c.slot_of(condition["key"].get<std::string>());
  if (condition.contains("match")) {
    const json& match = condition["match"];
    if (match.contains("value")) {
      out.kind = Condition::Kind::match_value;
      out.values.push_back(match["value"]);
    } else if (match.contains("any") && match["any"].is_array()) {
      out.kind = Condition::Kind::match_any;
      out.values.assign(match["any"].begin(), match["any"].end());
    } else {
      bad_condition(match);
    }
    return out;
  }
  if (condition.contains("range")) {
    const json& range = condition["range"];
    if (!range.is_object()) bad_condition(range);
    out.kind = Condition::Kind::range;
    for (const char* op : Condition::OPS) {
      if (range.contains(op) && range[op].is_string()) out.datetime = true;
    }
    for (int i = 0; i < 4; ++i) {
      const char* op = Condition::OPS[i];
      if (!range.contains(op) || range[op].is_null()) continue;
      out.bounds[i] = bound_value(range[op], out.datetime);
      if (!out.bounds[i]) {
        throw ApiError(400,
                       std::string("Format error in JSON body: bad range bound for ") + op + ": " + range[op].dump());
      }
    }
    return out;
  }
  bad_condition(condition);
}

std::vector<Condition> read_must(const json& filter, const Collection& c) {
  if (filter.is_null()) return {};
  if (!filter.is_object()) bad_condition(filter);
  for (const auto& key : filter.items()) {
    if (key.key() != "must") bad_condition(filter);  // should, must_not, min_should: not offered
  }
  // "must": one condition or a list.
  std::vector<Condition> must;
  auto it = filter.find("must");
  if (it == filter.end() || it->is_null()) return must;
  if (!it->is_array()) {
    must.push_back(read_condition(*it, c));
    return must;
  }
  for (const auto& condition : *it) must.push_back(read_condition(condition, c));
  return must;
}

bool all_hold(const std::vector<Condition>& must, const Point& point) {
  for (const auto& c : must) {
    if (!c.holds(point)) return false;
  }
  return true;
}

}  // namespace

bool Filter::Condition::holds(const Point& point) const {
  switch (kind) {
    case Kind::nested:
      return all_hold(must, point);
    case Kind::has_id:
      return std::find(values.begin(), values.end(), point.id) != values.end();
    case Kind::match_value:
      return any_value(point, slot, [&](const json& v) { return same_value(v, values[0]); });
    case Kind::match_any:
      return any_value(point, slot, [&](const json& v) {
        return std::any_of(values.begin(), values.end(), [&](const json& wanted) { return same_value(v, wanted); });
      });
    case Kind::range:
      return any_value(point, slot, [&](const json& v) {
        auto x = bound_value(v, datetime);
        if (!x) return false;
        return (!bounds[0] || *x > *bounds[0]) && (!bounds[1] || *x >= *bounds[1]) && (!bounds[2] || *x < *bounds[2]) &&
               (!bounds[3] || *x <= *bounds[3]);
      });
  }
  return false;
}

Filter::Filter(const json& filter, const Collection& collection) : must_(read_must(filter, collection)) {}
Filter::Filter(Filter&&) noexcept = default;
Filter::~Filter() = default;

bool Filter::matches(const Point& point) const { return all_hold(must_, point); }

}  // namespace qdrant_standin
