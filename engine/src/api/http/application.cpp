#include "api/http/application.h"
#include <spdlog/spdlog.h>

#include <algorithm>

#include "api/http/client_identity.h"
#include "api/http/request_validation.h"
#include "common/db.h"
#include "common/errors.h"

namespace mnera {

namespace {

// Larger JSON bodies are parsed on the blocking pool: a parse of megabytes would hold every other
// connection of the loop for its duration.
constexpr std::size_t LOOP_PARSE_MAX_BYTES = 64 * 1024;
// How often a parse short of room makes room and tries again before it answers busy.
constexpr int TREE_ROOM_TRIES = 3;

}  // namespace

Application::Application(Router router, AccessPolicy policy) : router_(std::move(router)), policy_(std::move(policy)) {}

std::optional<Response> Application::check_head(const Request& head) const {
  if (auto refused = policy_.check_origin_and_host(head)) return refused;
  return policy_.check_key(head);
}

std::optional<Response> Application::check_websocket(const Request& handshake) const {
  if (auto refused = policy_.check_origin_and_host(handshake)) return refused;
  return policy_.check_websocket_key(handshake);
}

Task<Response> Application::handle(Request request) const {
  std::exception_ptr failure;
  try {
    co_return co_await run_layers(request);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    spdlog::error("Unhandled error in {} {}: {}", request.method, request.path, e.what());
  } catch (...) {
    spdlog::error("Unhandled error in {} {}", request.method, request.path);
  }
  if (crash_hook_) {
    try {
      crash_hook_(failure, request);
    } catch (const std::exception& e) {
      spdlog::warn("Crash capture failed: {}", e.what());
    }
  }
  co_return Response::text("Internal Server Error", 500);
}

Task<Response> Application::run_layers(Request& request) const {
  if (auto refused = policy_.check_origin_and_host(request)) co_return std::move(*refused);
  // The key check sits outside CORS: its 401 carries no CORS headers.
  if (auto refused = policy_.check_key(request)) co_return std::move(*refused);
  if (auto answer = policy_.preflight(request)) co_return std::move(*answer);
  Response response = co_await run_route(request);
  policy_.add_cors_headers(request, response);
  co_return response;
}

Task<Response> Application::run_route(Request& request) const {
  RouteMatch match = router_.match(request.method, request.path);
  if (!match.route) {
    if (match.allowed.empty()) co_return Response::detail(404, "Not Found");
    Response r = Response::detail(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.headers.set("allow", std::move(allow));
    co_return r;
  }
  request.path_params = std::move(match.params);
  std::exception_ptr error;
  std::optional<Response> response;
  ByteBudget::Share tree_share(budget_);  // held until the tree is gone
  const bool large = request.body.size() > LOOP_PARSE_MAX_BYTES;
  try {
    BodyKind kind = match.route->options.body;
    if (kind == BodyKind::Json || kind == BodyKind::OptionalJson) {
      const bool optional = kind == BodyKind::OptionalJson;
      if (large) {
        auto parse = [&request, optional, &tree_share] { parse_json_body(request, optional, &tree_share); };
        // A tree the budget has no room for now makes room by the budget's rule, as a body does,
        // and is tried again.
        for (int tries = 1;; ++tries) {
          std::uint64_t wanted = 0;
          try {
            co_await run_blocking(parse);
          } catch (const BudgetExceeded& e) {
            if (!budget_ || tries >= TREE_ROOM_TRIES) throw;
            wanted = std::max<std::uint64_t>(e.wanted(), 1);
          }
          if (wanted == 0) break;
          if (!budget_->make_room(client_of(request), wanted)) throw BudgetExceeded(budget_->limit(), wanted);
        }
      } else {
        parse_json_body(request, optional);
      }
    }
    response = co_await match.route->handler(request);
  } catch (...) {
    error = std::current_exception();
  }
  if (large) {
    // Freeing a tree of millions of values takes as long as building it: not on the loop.
    auto release = [tree = std::move(request.body_json), body = std::move(request.body)]() mutable {
      tree = nullptr;
      std::string().swap(body);
    };
    co_await run_blocking(std::move(release));
  }
  if (response) co_return std::move(*response);
  co_return answer_error(error);
}

Response Application::answer_error(const std::exception_ptr& error) const {
  for (const auto& mapper : mappers_) {
    if (auto answer = mapper(error)) return std::move(*answer);
  }
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return Response::detail(e.status(), e.detail());
  } catch (const RequestValidationError& e) {
    return validation_response(e.errors());
  } catch (const BudgetExceeded& e) {
    return Response::busy(e.what());
  } catch (const ValidationError& e) {
    return validation_response(located("body", e));
  } catch (const StoreUnavailable& e) {
    spdlog::warn("{}", e.what());
    return Response::detail(503, e.what());
  } catch (const DbError& e) {
    if (e.is_disk_full()) {
      spdlog::warn("Memory store unavailable: {}", e.what());
      return Response::detail(503, std::string(DISK_FULL_DETAIL));
    }
    throw;
  }
  // Anything else goes on to crash capture.
}

}  // namespace mnera
