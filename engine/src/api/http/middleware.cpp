#include "api/http/middleware.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "common/ids.h"
#include "common/text.h"

namespace mnera {

namespace {

// Every method, as the CORS layer allows them (alphabetical, as announced in pre-flights).
constexpr std::string_view ALL_METHODS_TEXT = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr std::array<std::string_view, 7> ALL_METHODS = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
constexpr std::string_view PREFLIGHT_MAX_AGE = "600";

// The host part of a Host header value or a bind address, lower case; IPv6 in brackets.
std::string host_part(std::string_view value) {
  value = trim_ascii(value);
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    return ascii_lower(close == std::string_view::npos ? value : value.substr(0, close + 1));
  }
  if (std::count(value.begin(), value.end(), ':') > 1) {
    return "[" + ascii_lower(value) + "]";  // a bare IPv6 address
  }
  return ascii_lower(value.substr(0, value.find(':')));
}

bool is_wildcard_address(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

void add_vary_origin(Response& response) {
  auto existing = response.headers.get("vary");
  response.headers.set("vary", existing && !existing->empty() ? *existing + ", Origin" : "Origin");
}

}  // namespace

AccessPolicy::AccessPolicy(std::optional<std::string> api_key, std::vector<std::string> cors_origins,
                           std::string bind_host)
    : cors_origins_(std::move(cors_origins)), bind_host_(host_part(bind_host)) {
  if (api_key && !api_key->empty()) key_digest_ = sha256_hex(*api_key);
  allow_all_origins_ = std::find(cors_origins_.begin(), cors_origins_.end(), "*") != cors_origins_.end();
  any_host_ = is_wildcard_address(trim_ascii(bind_host));
}

std::vector<std::string> AccessPolicy::parse_cors_origins(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value || value->empty()) {
    out.assign(DEFAULT_CORS_ORIGINS.begin(), DEFAULT_CORS_ORIGINS.end());
    return out;
  }
  std::string_view rest = *value;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view item = trim_ascii(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

AccessPolicy AccessPolicy::from_environment(std::string bind_host) {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return AccessPolicy(env("MNERA_API_KEY"), parse_cors_origins(env("MNERA_CORS_ORIGINS")), std::move(bind_host));
}

bool AccessPolicy::key_matches(std::string_view presented) const {
  if (key_digest_.empty()) return true;
  std::string digest = sha256_hex(presented);
  return CRYPTO_memcmp(digest.data(), key_digest_.data(), key_digest_.size()) == 0;
}

bool AccessPolicy::origin_allowed(std::string_view origin) const {
  if (allow_all_origins_) return true;
  return std::find(cors_origins_.begin(), cors_origins_.end(), origin) != cors_origins_.end();
}

bool AccessPolicy::host_allowed(const std::optional<std::string>& host) const {
  if (any_host_ || !host) return true;
  std::string name = host_part(*host);
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]" || name == bind_host_;
}

std::optional<Response> AccessPolicy::check_origin_and_host(const Request& request) const {
  if (auto origin = request.header("origin"); origin && !origin_allowed(*origin)) {
    return Response::detail(403, "Origin not allowed");
  }
  if (!host_allowed(request.header("host"))) return Response::detail(403, "Host not allowed");
  return std::nullopt;
}

Response unauthorized_response() { return Response::json(nlohmann::ordered_json{{"error", "Unauthorized"}}, 401); }

std::optional<Response> AccessPolicy::check_key(const Request& request) const {
  if (!key_required() || request.method == "OPTIONS") return std::nullopt;
  if (std::find(KEY_EXEMPT_PATHS.begin(), KEY_EXEMPT_PATHS.end(), request.path) != KEY_EXEMPT_PATHS.end()) {
    return std::nullopt;
  }
  return check_websocket_key(request);
}

std::optional<Response> AccessPolicy::check_websocket_key(const Request& request) const {
  if (!key_required()) return std::nullopt;
  auto presented = request.header(API_KEY_HEADER);
  if (presented && key_matches(*presented)) return std::nullopt;
  return unauthorized_response();
}

std::optional<Response> AccessPolicy::preflight(const Request& request) const {
  if (request.method != "OPTIONS") return std::nullopt;
  auto origin = request.header("origin");
  auto requested_method = request.header("access-control-request-method");
  if (!origin || !requested_method) return std::nullopt;

  Response r = Response::text("OK", 200);
  if (allow_all_origins_) {
    r.headers.set("access-control-allow-origin", "*");
  } else {
    r.headers.set("vary", "Origin");
  }
  r.headers.set("access-control-allow-methods", std::string(ALL_METHODS_TEXT));
  r.headers.set("access-control-max-age", std::string(PREFLIGHT_MAX_AGE));
  std::vector<std::string_view> failures;
  if (origin_allowed(*origin)) {
    if (!allow_all_origins_) r.headers.set("access-control-allow-origin", *origin);
  } else {
    failures.push_back("origin");
  }
  if (std::find(ALL_METHODS.begin(), ALL_METHODS.end(), *requested_method) == ALL_METHODS.end()) {
    failures.push_back("method");
  }
  if (auto requested_headers = request.header("access-control-request-headers")) {
    r.headers.set("access-control-allow-headers", *requested_headers);
  }
  if (!failures.empty()) {
    std::string text = "Disallowed CORS";
    for (std::size_t i = 0; i < failures.size(); ++i) {
      text += (i == 0 ? " " : ", ");
      text += failures[i];
    }
    r.status = 400;
    r.body = std::move(text);
  }
  return r;
}

void AccessPolicy::add_cors_headers(const Request& request, Response& response) const {
  auto origin = request.header("origin");
  if (!origin || !origin_allowed(*origin)) return;
  if (allow_all_origins_) {
    response.headers.set("access-control-allow-origin", "*");
    return;
  }
  response.headers.set("access-control-allow-origin", *origin);
  add_vary_origin(response);
}

}  // namespace mnera
