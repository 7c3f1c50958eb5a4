// The stand-in's HTTP service: the part of Qdrant's REST API that the engine's vector store calls,
// plus test controls (injected error answers and the request log).
#pragma once
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>

#include "http_serve.h"
#include "points.h"

namespace qdrant_standin {

// What the next `remaining` calls of `route` get instead of their real answer.
struct Injection {
  std::string route = "any";  // see route_name() in service.cpp, or "any"
  int remaining = 1;
  int status = 500;
  std::string error = "Service internal error: injected";
  bool drop = false;  // close the connection without an answer
};

// Requests may come on several threads at once: searches and reads run side by side, a request
// that changes the data runs alone.
class Service {
 public:
  explicit Service(bool control) : control_(control) {}

  standin::Reply handle(const standin::Request& request);

 private:
  // Answers one API request: the `result` member of the answer; ApiError for a refusal.
  nlohmann::json route(const std::string& name, const std::string& method, const std::string& collection,
                       const nlohmann::json& body);
  standin::Reply control(const standin::Request& request);
  // The injection that answers the next call of `route`, counted as used; nullopt when none.
  std::optional<Injection> take_injection(const std::string& route);
  Collection& collection(const std::string& name);

  nlohmann::json list_collections() const;
  nlohmann::json create_collection(const std::string& name, const nlohmann::json& body);
  nlohmann::json upsert(Collection& c, const nlohmann::json& body);
  nlohmann::json query(Collection& c, const nlohmann::json& body);
  nlohmann::json retrieve(Collection& c, const nlohmann::json& body);
  nlohmann::json remove(Collection& c, const nlohmann::json& body);
  nlohmann::json count(Collection& c, const nlohmann::json& body);
  nlohmann::json scroll(Collection& c, const nlohmann::json& body);
  nlohmann::json set_payload(Collection& c, const nlohmann::json& body);
  nlohmann::json update_result();

  const bool control_;
  std::shared_mutex data_mutex_;  // guards collections_ and operation_id_
  std::map<std::string, Collection> collections_;
  std::uint64_t operation_id_ = 0;
  std::mutex control_mutex_;  // guards injections_ and log_
  std::deque<Injection> injections_;
  nlohmann::json log_ = nlohmann::json::array();
};

}  // namespace qdrant_standin
