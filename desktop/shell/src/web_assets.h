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

struct WebAsset {
  std::string media_type;
  std::string bytes;
};

// The file at `path`, or nullopt when the table has none.
std::optional<WebAsset> find_web_asset(std::string_view path);

}  // namespace mnera::shell
