// The route table: method and path pattern to handler. A literal segment beats a parameter, a
// full method-and-path match beats a path-only match (405 with `Allow`), nothing at all is 404.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http_types.h"
#include "common/async.h"

namespace mnera {

// What a route handler is: a coroutine over the request, which outlives the call.
using Handler = std::function<Task<Response>(Request&)>;

// Largest body of an ordinary route; upload routes set their own.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 32u * 1024 * 1024;

// How the application prepares a route's body before the handler runs.
enum class BodyKind {
  None,          // the body is left as it came (ignored by most GET routes)
  Json,          // a JSON object is required: parsed into Request::body_json, else 422
  OptionalJson,  // like Json, but an empty body is allowed (body_json stays null)
  Raw,           // bytes as they came (multipart uploads); the handler reads Request::body
};

struct RouteOptions {
  BodyKind body = BodyKind::None;
  std::size_t max_body_bytes = DEFAULT_BODY_LIMIT;
};

struct Route {
  std::string method;
  std::string pattern;                // "/api/v1/artifacts/{artifact_id}"
  std::vector<std::string> segments;  // pattern split at "/"; "{name}" marks a parameter
  Handler handler;
  RouteOptions options;
};

// The outcome of a lookup.
struct RouteMatch {
  const Route* route = nullptr;                            // set on a full match
  std::map<std::string, std::string, std::less<>> params;  // path parameters of that route
  std::vector<std::string> allowed;                        // methods that serve this path when only the path matched
};

class Router {
 public:
  // Registers a route; the pattern starts with "/" and may hold "{name}" segments. Throws
  // std::invalid_argument for a malformed pattern or a method and pattern registered twice.
  void add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  // Shorthands. POST and PUT routes take a JSON object body unless told otherwise.
  void get(std::string pattern, Handler handler, RouteOptions options = {});
  void post(std::string pattern, Handler handler, RouteOptions options = {BodyKind::Json});
  void put(std::string pattern, Handler handler, RouteOptions options = {BodyKind::Json});
  void del(std::string pattern, Handler handler, RouteOptions options = {});

  // Finds the route for a decoded path. HEAD is served by GET routes. When no route of the method
  // matches but others do, `allowed` lists their methods (GET implies HEAD).
  RouteMatch match(std::string_view method, std::string_view path) const;

  // The body limit for a request, known from its head: the matched route's, else the default.
  std::size_t body_limit(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace mnera
