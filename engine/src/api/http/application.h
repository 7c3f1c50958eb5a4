// The HTTP application: the middleware layers around the router, and the turning of route errors
// into answers. The server feeds it requests; tests may call it directly, without sockets.
#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "api/http/http_types.h"
#include "api/http/middleware.h"
#include "api/http/router.h"
#include "common/async.h"
#include "common/byte_budget.h"

namespace mnera {

// Told about every error that no handler turned into an answer (the client gets 500).
using CrashHook = std::function<void(const std::exception_ptr& error, const Request& request)>;
// Turns an error raised by a route into an answer, or gives nothing to pass it on.
using ErrorMapper = std::function<std::optional<Response>(const std::exception_ptr& error)>;

class Application {
 public:
  Application(Router router, AccessPolicy policy);

  Router& router() { return router_; }
  const Router& router() const { return router_; }
  const AccessPolicy& policy() const { return policy_; }
  // Set once before serving.
  void set_crash_hook(CrashHook hook) { crash_hook_ = std::move(hook); }
  // Mappers are asked in order, before the built-in answers of HttpError and validation errors.
  void add_error_mapper(ErrorMapper mapper) { mappers_.push_back(std::move(mapper)); }
  // Set once before serving: the parse trees of large JSON bodies are held against `budget`
  // while their route runs, and a body whose tree would pass it is answered 503.
  void set_byte_budget(std::shared_ptr<ByteBudget> budget) { budget_ = std::move(budget); }

  // The body limit of a request, known from its head.
  std::size_t body_limit(std::string_view method, std::string_view path) const {
    return router_.body_limit(method, path);
  }
  // The layers that need only the request head (origin and host guard, key check): an answer
  // means the request is refused before its body is read.
  std::optional<Response> check_head(const Request& head) const;
  // The checks of a WebSocket handshake: the origin and host guard, then the key (no exemptions).
  std::optional<Response> check_websocket(const Request& handshake) const;

  // Runs the request through crash capture, the origin and host guard, the key check, CORS and
  // the route. Never throws: an unhandled error is reported to the crash hook and answered 500
  // "Internal Server Error" as plain text.
  Task<Response> handle(Request request) const;

 private:
  Task<Response> run_layers(Request& request) const;
  Task<Response> run_route(Request& request) const;
  Response answer_error(const std::exception_ptr& error) const;

  Router router_;
  const AccessPolicy policy_;
  CrashHook crash_hook_;
  std::vector<ErrorMapper> mappers_;
  std::shared_ptr<ByteBudget> budget_;
};

}  // namespace mnera
