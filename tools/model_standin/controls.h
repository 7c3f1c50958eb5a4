// Test controls of the stand-in: injected faults for the next calls of a route, and the log of
// the requests it received.
#pragma once
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace standin {

// What the next `remaining` calls of `route` ("capabilities", "embed", "generate" or "any") get.
struct Injection {
  std::string route = "any";
  int remaining = 1;
  std::optional<int> status;        // answer this status (with `body`) instead of the real answer
  std::optional<std::string> body;  // with `status`: the answer body (empty when absent)
  std::string content_type;         // with `status`: default JSON when the body parses, else text
  int delay_ms = 0;                 // wait this long before answering
  std::optional<int> dims;          // embed: vector width to answer instead of 768
  bool drop = false;                // close the connection without any answer
};

// Reads one injection object (see README.md); throws std::invalid_argument on a bad shape.
Injection parse_injection(const nlohmann::json& spec);

class Controls {
 public:
  void inject(Injection injection) { injections_.push_back(std::move(injection)); }
  // The injection that applies to this call of `route`, counting the call against it.
  std::optional<Injection> take(const std::string& route);
  void log(nlohmann::ordered_json entry) { log_.push_back(std::move(entry)); }
  const nlohmann::ordered_json& requests() const { return log_; }
  void reset() {
    injections_.clear();
    log_ = nlohmann::ordered_json::array();
  }

 private:
  std::deque<Injection> injections_;
  nlohmann::ordered_json log_ = nlohmann::ordered_json::array();
};

}  // namespace standin
