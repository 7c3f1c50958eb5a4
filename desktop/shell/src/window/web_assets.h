// The web UI's files as the main window's web view asks for them through the app's own URI
// scheme, keyed by absolute request path ("/index.html", "/assets/...").
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace mnera::shell {

// The scheme of the app's own pages: the page origin is "mnera-ui://localhost".
inline constexpr const char* UI_SCHEME = "mnera-ui";
inline constexpr const char* UI_ENTRY_URL = "mnera-ui://localhost/index.html";

// The content security policy of the entry page: scripts only from the app, connections only to
// the engine, the MCP server and the assistant engine.
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost http://localhost:9090 http://127.0.0.1:9090 http://localhost:3100 "
    "http://127.0.0.1:3100 ws://localhost:9090 ws://127.0.0.1:9090 http://127.0.0.1:8767 ws://127.0.0.1:8767; "
    "script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https://asset.localhost; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

struct WebAsset {
  std::string media_type;
  std::string bytes;
};

// The file at `path`, or nullopt when the table has none.
std::optional<WebAsset> find_web_asset(std::string_view path);

}  // namespace mnera::shell
