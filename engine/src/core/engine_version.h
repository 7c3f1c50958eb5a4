// The engine's name and version, as its start-up log, its status report, its peer manifest and
// its command line give them. The version is the project's one version (the VERSION file).
#pragma once

#include "mnera_version.h"

namespace mnera {

inline constexpr const char* ENGINE_TITLE = "Agent Mnera Engine";
inline constexpr const char* ENGINE_VERSION = PRODUCT_VERSION;

}  // namespace mnera
