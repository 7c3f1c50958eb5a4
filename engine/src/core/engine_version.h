// The engine's name and version, as its start-up log, its status report and its peer manifest
// give them.
#pragma once

namespace mnera {

inline constexpr const char* ENGINE_TITLE = "Agent Mnera Engine";
inline constexpr const char* ENGINE_VERSION = "0.1.0";

}  // namespace mnera
