// The stand-in's data: collections of points kept in memory, exact cosine search and the payload
// filters of Qdrant's REST API.
#pragma once
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace qdrant_standin {

// A refused request: answered with `status` and {"status": {"error": what()}}.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct Point {
  nlohmann::json id;          // canonical: lower-case hyphenated UUID text, or an unsigned integer
  std::vector<float> vector;  // normalised to unit length on the way in (cosine distance)
  nlohmann::json payload = nlohmann::json::object();
  std::uint64_t version = 0;
  // The payload's values by their key's slot in the collection (null where the payload has no
  // such key), so that a filter does not look its keys up by name for every point. The pointers
  // lead into `payload`'s own members, which stay where they are while the point is moved; any
  // change of the payload goes through Collection::index_payload.
  std::vector<const nlohmann::json*> slots;
};

struct Collection {
  static constexpr std::size_t NO_SLOT = std::numeric_limits<std::size_t>::max();

  std::size_t size = 0;
  std::vector<Point> points;  // insertion order; an upsert of a known id replaces it in place

  Point* find(const nlohmann::json& id);
  // Adds the point, or replaces the one of its id in place.
  void put(Point point);
  // Removes the points `doomed` selects, keeping the others' order.
  template <class Pred>
  void remove_if(Pred doomed) {
    std::erase_if(points, doomed);
    reindex_ids();
  }
  // Gives every key of the point's payload a slot and points its slots at the values.
  void index_payload(Point& point);
  // The slot of a payload key; NO_SLOT when no point has ever had that key.
  std::size_t slot_of(const std::string& key) const;

 private:
  void reindex_ids();

  std::unordered_map<std::string, std::size_t> position_of_;  // point id (its JSON text) -> index
  std::unordered_map<std::string, std::size_t> slot_of_;      // payload key -> slot
};

// The canonical id of a point id given in a request (UUID text in any case, or an unsigned
// integer); ApiError 400 otherwise.
nlohmann::json parse_point_id(const nlohmann::json& id);

// The vector as floats of the collection's width; ApiError 400 on another width or non-numbers.
std::vector<float> parse_vector(const nlohmann::json& vector, std::size_t size);

// The vector scaled to unit length (a zero vector stays zero).
std::vector<float> normalised(std::vector<float> vector);

// A filter object read once for a request. A point passes when every condition of its "must"
// holds (key + match {value | any}, key + range {gt, gte, lt, lte} with numbers or RFC 3339
// times, has_id, or a nested filter). A null filter lets every point through. Reading it throws
// ApiError 400 on anything else.
class Filter {
 public:
  Filter(const nlohmann::json& filter, const Collection& collection);
  Filter(Filter&&) noexcept;
  ~Filter();

  bool matches(const Point& point) const;

  struct Condition;  // one condition as read

 private:
  std::vector<Condition> must_;
};

}  // namespace qdrant_standin
