// The layers every HTTP request passes before its route, outermost first: crash capture, the
// origin and host guard, the shared-key check, CORS. Their settings are read once at start-up.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http_types.h"

namespace mnera {

// The origins under which the desktop shell's web view serves the UI: its custom scheme with host
// localhost, and the http and https origins of the web view's own localhost host name.
inline constexpr std::array<std::string_view, 3> DESKTOP_WEB_VIEW_ORIGINS = {
    "mnera-ui://localhost",
    "http://mnera-ui.localhost",
    "https://mnera-ui.localhost",
};

// Origins allowed when MNERA_CORS_ORIGINS is unset or empty, in this order: the development UI
// server, the desktop web view, and the local preview server.
inline constexpr std::array<std::string_view, 6> DEFAULT_CORS_ORIGINS = {
    "http://localhost:1420",     "http://127.0.0.1:1420",     DESKTOP_WEB_VIEW_ORIGINS[0],
    DESKTOP_WEB_VIEW_ORIGINS[1], DESKTOP_WEB_VIEW_ORIGINS[2], "http://localhost:4489",
};

// Paths that pass the key check without a key (compared with the whole path, no prefix match).
inline constexpr std::array<std::string_view, 2> KEY_EXEMPT_PATHS = {"/health", "/connections/manifest"};

// The header that carries the shared key.
inline constexpr std::string_view API_KEY_HEADER = "X-Mnera-Key";

// Who may call the engine: the shared key, the allowed origins and the names the engine answers
// to. Built once at start-up and never changed.
class AccessPolicy {
 public:
  // `api_key`: empty or nullopt means no key check. `cors_origins`: the allowed origins ("*"
  // allows every origin). `bind_host`: the address the server listens on; a wildcard address
  // ("0.0.0.0", "::") turns the Host check off, since the engine is then meant to be reached by
  // other names.
  AccessPolicy(std::optional<std::string> api_key, std::vector<std::string> cors_origins, std::string bind_host);

  // Reads MNERA_API_KEY and MNERA_CORS_ORIGINS from the process environment (env files are not
  // consulted). A CORS list is split at commas, each item trimmed, blank items dropped; the
  // default list applies only when the variable is unset or empty.
  static AccessPolicy from_environment(std::string bind_host);
  // The origin list of a MNERA_CORS_ORIGINS value (nullopt or "" gives the default list).
  static std::vector<std::string> parse_cors_origins(const std::optional<std::string>& value);

  bool key_required() const { return !key_digest_.empty(); }
  // Compares in constant time (over digests of both texts).
  bool key_matches(std::string_view presented) const;
  bool origin_allowed(std::string_view origin) const;
  bool allow_all_origins() const { return allow_all_origins_; }
  // The Host header names this engine: the bound host, localhost, 127.0.0.1 or [::1], with any
  // port. Always true when bound to a wildcard address or when the header is absent.
  bool host_allowed(const std::optional<std::string>& host) const;
  const std::vector<std::string>& cors_origins() const { return cors_origins_; }

  // The guard against other web pages and rebound DNS names: 403 when an Origin header is
  // present and not allowed, or when the Host header names another host.
  std::optional<Response> check_origin_and_host(const Request& request) const;
  // The key check: 401 {"error": "Unauthorized"} unless the method is OPTIONS, the path is
  // exempt or the key header matches. Nothing when no key is configured.
  std::optional<Response> check_key(const Request& request) const;
  // The key check of a WebSocket handshake: no exemptions.
  std::optional<Response> check_websocket_key(const Request& request) const;
  // CORS pre-flight: the answer to an OPTIONS request with Origin and
  // Access-Control-Request-Method, or nothing for any other request.
  std::optional<Response> preflight(const Request& request) const;
  // CORS headers of an ordinary answer to a request with an allowed Origin.
  void add_cors_headers(const Request& request, Response& response) const;

 private:
  std::string key_digest_;  // SHA-256 hex of the key, empty when none
  std::vector<std::string> cors_origins_;
  bool allow_all_origins_ = false;
  std::string bind_host_;
  bool any_host_ = false;
};

// The 401 answer of the key check.
Response unauthorized_response();

}  // namespace mnera
