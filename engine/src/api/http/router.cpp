#include "api/http/router.h"

#include <stdexcept>

namespace mnera {

namespace {

bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Whether the route's pattern matches the path segments; fills `params` when it does.
bool matches(const Route& route, const std::vector<std::string_view>& segments,
             std::map<std::string, std::string, std::less<>>* params) {
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (is_parameter(want)) {
      if (segments[i].empty()) return false;
    } else if (want != segments[i]) {
      return false;
    }
  }
  if (params) {
    params->clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      if (is_parameter(want)) (*params)[want.substr(1, want.size() - 2)] = std::string(segments[i]);
    }
  }
  return true;
}

// True when `a` is more specific than `b`: at the first segment where one has a literal and the
// other a parameter, the literal wins.
bool more_specific(const Route& a, const Route& b) {
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    bool pa = is_parameter(a.segments[i]);
    bool pb = is_parameter(b.segments[i]);
    if (pa != pb) return !pa;
  }
  return false;
}

bool method_serves(const Route& route, std::string_view method) {
  return route.method == method || (method == "HEAD" && route.method == "GET");
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + pattern);
  }
  Route route{std::move(method), std::move(pattern), {}, std::move(handler), options};
  for (auto segment : split_path(route.pattern)) {
    if ((segment.find('{') != std::string_view::npos || segment.find('}') != std::string_view::npos) &&
        !is_parameter(segment)) {
      throw std::invalid_argument("malformed route segment: " + route.pattern);
    }
    route.segments.emplace_back(segment);
  }
  for (const Route& other : routes_) {
    if (other.method == route.method && other.segments == route.segments) {
      throw std::invalid_argument("route registered twice: " + route.method + " " + route.pattern);
    }
  }
  routes_.push_back(std::move(route));
}

void Router::get(std::string pattern, Handler handler, RouteOptions options) {
  add("GET", std::move(pattern), std::move(handler), options);
}
void Router::post(std::string pattern, Handler handler, RouteOptions options) {
  add("POST", std::move(pattern), std::move(handler), options);
}
void Router::put(std::string pattern, Handler handler, RouteOptions options) {
  add("PUT", std::move(pattern), std::move(handler), options);
}
void Router::del(std::string pattern, Handler handler, RouteOptions options) {
  add("DELETE", std::move(pattern), std::move(handler), options);
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch result;
  auto segments = split_path(path);
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!matches(route, segments, nullptr)) continue;
    if (method_serves(route, method)) {
      if (!best || more_specific(route, *best)) best = &route;
    } else {
      auto add_allowed = [&](const std::string& m) {
        if (std::find(result.allowed.begin(), result.allowed.end(), m) == result.allowed.end()) {
          result.allowed.push_back(m);
        }
      };
      add_allowed(route.method);
      if (route.method == "GET") add_allowed("HEAD");
    }
  }
  if (best) {
    result.route = best;
    result.allowed.clear();
    matches(*best, segments, &result.params);
  }
  return result;
}

std::size_t Router::body_limit(std::string_view method, std::string_view path) const {
  RouteMatch m = match(method, path);
  return m.route ? m.route->options.max_body_bytes : DEFAULT_BODY_LIMIT;
}

}  // namespace mnera
