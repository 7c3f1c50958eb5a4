// The stand-in's data: collections of points kept in memory, exact cosine search and the payload
// filters of Qdrant's REST API.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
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
};

struct Collection {
  std::size_t size = 0;
  std::vector<Point> points;  // insertion order; an upsert of a known id replaces it in place

  Point* find(const nlohmann::json& id);
};

// The canonical id of a point id given in a request (UUID text in any case, or an unsigned
// integer); ApiError 400 otherwise.
nlohmann::json parse_point_id(const nlohmann::json& id);

// The vector as floats of the collection's width; ApiError 400 on another width or non-numbers.
std::vector<float> parse_vector(const nlohmann::json& vector, std::size_t size);

// The vector scaled to unit length (a zero vector stays zero).
std::vector<float> normalised(std::vector<float> vector);

// Dot product of two vectors of the same width.
double dot(const std::vector<float>& a, const std::vector<float>& b);

// True when the point satisfies the filter object: every condition of its "must" holds (key +
// match {value | any}, key + range {gt, gte, lt, lte} with numbers or RFC 3339 times, has_id, or
// a nested filter). A null filter lets every point through. ApiError 400 on anything else.
bool matches(const nlohmann::json& filter, const Point& point);

}  // namespace qdrant_standin
