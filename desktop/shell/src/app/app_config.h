// The application's built-in configuration: identity, version and the main window's geometry.
#pragma once

#include "mnera_version.h"

namespace mnera::shell {

inline constexpr const char* PRODUCT_NAME = "Agent Mnera";
// The project's one version (the VERSION file at the source root).
inline constexpr const char* APP_VERSION = PRODUCT_VERSION;
// The application's URL scheme, opened through the desktop's scheme handler.
inline constexpr const char* DEEP_LINK_SCHEME = "agent-mnera";
// Event under which opened links and second launches reach the page.
inline constexpr const char* DEEP_LINK_EVENT = "deep-link://new-url";

inline constexpr int MAIN_WINDOW_WIDTH = 1200;
inline constexpr int MAIN_WINDOW_HEIGHT = 800;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 900;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 600;

}  // namespace mnera::shell
