// Figures the stack routes derive from Docker's answers: a container's service name, its
// image's display name, and CPU and memory use from one statistics sample.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_text.h"

namespace mnera {

inline constexpr const char* COMPOSE_PROJECT = "agent-mnera";
inline constexpr const char* COMPOSE_PROJECT_LABEL = "com.docker.compose.project";
inline constexpr const char* COMPOSE_SERVICE_LABEL = "com.docker.compose.service";
inline constexpr const char* ENGINE_SERVICE = "mnera-engine";

// The compose service label of a container summary, else its first name without leading "/".
std::string container_service_name(const nlohmann::json& summary);
// The image's first tag, else its short id: the first 12 hex digits after "sha256:".
std::string image_display_name(const nlohmann::json& image);

struct ResourceFigures {
  double cpu_percent = 0.0;  // rounded to 2 decimals
  double memory_mb = 0.0;    // rounded to 1 decimal
};
// CPU share and memory use of one sample. Missing counters count as 0, missing per-CPU figures as
// one CPU and a missing page-cache figure as none (cgroup v2). Throws std::invalid_argument for an
// answer that is not an object.
ResourceFigures resource_figures(const nlohmann::json& stats);

}  // namespace mnera
