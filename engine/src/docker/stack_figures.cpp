/*
 * Derives display figures from Docker API answers: a container's compose service or first name, an
 * image's first tag or short id, and CPU percent and memory megabytes from one statistics sample.
 * The `counter` helper feeds `resource_figures` and turns missing or non-numeric counters into
 * zero.
 */
#include "docker/stack_figures.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace mnera {

namespace {

using json = nlohmann::json;

// A whole-number counter at `path`, 0 when it is missing or not a number.
double counter(const json& stats, const json::json_pointer& path) {
  if (!stats.contains(path)) return 0.0;
  const auto& value = stats.at(path);
  // Unsigned counters are read as uint64 first, and any other number as double.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number()) return value.get<double>();
  return 0.0;
}

}  // namespace

std::string container_service_name(const json& summary) {
  const json::json_pointer label("/Labels/" + std::string(COMPOSE_SERVICE_LABEL));
  if (summary.contains(label) && summary.at(label).is_string()) return summary.at(label).get<std::string>();
  if (summary.contains("Names") && summary["Names"].is_array() && !summary["Names"].empty() &&
      summary["Names"][0].is_string()) {
    std::string name = summary["Names"][0].get<std::string>();
    // Strips every leading slash, so "/web" becomes "web", and a name made only of slashes becomes
    // empty.
    name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
    return name;
  }
  return "";
}

std::string image_display_name(const json& image) {
  if (image.contains("RepoTags") && image["RepoTags"].is_array() && !image["RepoTags"].empty() &&
      image["RepoTags"][0].is_string())
    return image["RepoTags"][0].get<std::string>();
  std::string id = image.value("Id", "");
  // "sha256:" is 7 characters long; substr keeps ids shorter than 12 characters whole.
  if (id.rfind("sha256:", 0) == 0) id.erase(0, 7);
  return id.substr(0, 12);
}

ResourceFigures resource_figures(const json& stats) {
  if (!stats.is_object()) throw std::invalid_argument("the statistics answer is not an object");
  const double cpu_delta = counter(stats, json::json_pointer("/cpu_stats/cpu_usage/total_usage")) -
                           counter(stats, json::json_pointer("/precpu_stats/cpu_usage/total_usage"));
  const double system_delta = counter(stats, json::json_pointer("/cpu_stats/system_cpu_usage")) -
                              counter(stats, json::json_pointer("/precpu_stats/system_cpu_usage"));
  double cpu_count = 1.0;
  const json::json_pointer percpu("/cpu_stats/cpu_usage/percpu_usage");
  // An absent or empty per-CPU array keeps the count at 1.
  if (stats.contains(percpu) && stats.at(percpu).is_array() && !stats.at(percpu).empty())
    cpu_count = static_cast<double>(stats.at(percpu).size());
  ResourceFigures figures;
  // For example, a cpu_delta of 200, a system_delta of 1000 and 4 CPUs give 0.2 × 4 × 100 = 80.00;
  // a zero or negative system delta leaves 0.
  if (system_delta > 0) figures.cpu_percent = round_half_even(cpu_delta / system_delta * cpu_count * 100.0, 2);
  const double memory = counter(stats, json::json_pointer("/memory_stats/usage")) -
                        counter(stats, json::json_pointer("/memory_stats/stats/cache"));
  // 1048576 bytes make one MiB, so 3145728 bytes give 3.0.
  figures.memory_mb = round_half_even(memory / 1048576.0, 1);
  return figures;
}

}  // namespace mnera
