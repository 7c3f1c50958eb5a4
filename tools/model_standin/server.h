// The stand-in's HTTP service: the local-model protocol the engine speaks, plus test controls.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "controls.h"
#include "generation.h"
#include "http_serve.h"

namespace standin {

struct ServiceConfig {
  std::string token;  // empty: requests need no token
  std::string embed_model;
  bool control = false;  // serve the /control/ routes
};

class Service {
 public:
  Service(ServiceConfig config, Generator generator) : config_(std::move(config)), generator_(std::move(generator)) {}

  // Answers one request.
  Reply handle(const Request& request);

 private:
  Reply route(const std::string& method, const std::string& path, const std::string& body);
  Reply control(const std::string& method, const std::string& path, const std::string& body);
  Reply capabilities() const;
  Reply embed(const nlohmann::json& request, const std::optional<Injection>& injection) const;
  Reply generate(const nlohmann::json& request) const;

  const ServiceConfig config_;
  Generator generator_;
  Controls controls_;
};

// The request handler of `service` for the shared server loop (standin::serve).
Handler handler_of(Service& service);

}  // namespace standin
