#include "docker_view/docker_rows.h"

#include <cstdint>
#include <stdexcept>

#include "common/text.h"
#include "docker/docker_client.h"

namespace mnera::shell {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A member that may be absent (or null); any other type than a string makes the summary
// undecodable.
std::optional<std::string> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("container summary member ") + key + " is not a string");
  return it->get<std::string>();
}

// An unsigned 64-bit counter at `path`; nullopt when absent or null; `valid` turns false when it
// is there with another type.
std::optional<std::uint64_t> counter(const json& sample, std::initializer_list<const char*> path, bool& valid) {
  const json* at = &sample;
  for (const char* key : path) {
    if (!at->is_object()) {
      if (!at->is_null()) valid = false;
      return std::nullopt;
    }
    auto it = at->find(key);
    if (it == at->end() || it->is_null()) return std::nullopt;
    at = &*it;
  }
  // Parsed non-negative integers are unsigned; built ones may be signed.
  if (!at->is_number_integer() || (!at->is_number_unsigned() && at->get<std::int64_t>() < 0)) {
    valid = false;
    return std::nullopt;
  }
  return at->get<std::uint64_t>();
}

std::uint64_t clamped_difference(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

std::string container_display_name(const json& summary) {
  auto it = summary.find("Names");
  if (it == summary.end() || it->is_null()) return "";
  if (!it->is_array()) throw std::runtime_error("container summary member Names is not a list");
  if (it->empty()) return "";
  if (!it->front().is_string()) throw std::runtime_error("container summary member Names holds a non-string");
  const auto& first = it->front().get_ref<const std::string&>();
  return first.substr(std::min(first.find_first_not_of('/'), first.size()));
}

ordered_json container_status_row(const json& summary) {
  if (!summary.is_object()) throw std::runtime_error("container summary is not an object");
  ordered_json row = ordered_json::object();
  row["name"] = container_display_name(summary);
  row["state"] = optional_string(summary, "State").value_or("unknown");
  row["health"] = optional_string(summary, "Status").value_or("unknown");
  row["image"] = optional_string(summary, "Image").value_or("");
  return row;
}

std::optional<ordered_json> container_usage_row(const std::string& name, const json& sample) {
  if (!sample.is_object()) return std::nullopt;
  bool valid = true;
  const auto total = counter(sample, {"cpu_stats", "cpu_usage", "total_usage"}, valid);
  const auto previous_total = counter(sample, {"precpu_stats", "cpu_usage", "total_usage"}, valid);
  const auto system = counter(sample, {"cpu_stats", "system_cpu_usage"}, valid);
  const auto previous_system = counter(sample, {"precpu_stats", "system_cpu_usage"}, valid);
  const auto cpus = counter(sample, {"cpu_stats", "online_cpus"}, valid);
  const auto memory = counter(sample, {"memory_stats", "usage"}, valid);
  if (!valid || !total || !previous_total) return std::nullopt;

  double cpu_percent = 0.0;
  if (system) {
    const std::uint64_t system_delta = clamped_difference(*system, previous_system.value_or(0));
    if (system_delta != 0) {
      const std::uint64_t cpu_delta = clamped_difference(*total, *previous_total);
      cpu_percent = (static_cast<double>(cpu_delta) / static_cast<double>(system_delta)) *
                    static_cast<double>(cpus.value_or(1)) * 100.0;
    }
  }
  ordered_json row = ordered_json::object();
  row["name"] = name;
  row["cpu_percent"] = cpu_percent;
  row["memory_mb"] = memory ? static_cast<double>(*memory) / 1048576.0 : 0.0;
  return row;
}

json first_stats_sample(std::string_view body) {
  auto whole = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (whole.is_discarded()) {
    // A streamed answer: one sample per line.
    const auto line_end = body.find('\n');
    if (line_end == std::string_view::npos) return nullptr;
    whole = json::parse(body.substr(0, line_end), nullptr, /*allow_exceptions=*/false);
    if (whole.is_discarded()) return nullptr;
  }
  if (whole.is_array()) return whole.empty() ? json(nullptr) : whole.front();
  return whole;
}

std::string log_text(std::string_view body, std::string_view content_type) {
  bool tty;
  if (content_type.find("application/vnd.docker.raw-stream") != std::string_view::npos) {
    tty = true;
  } else if (content_type.find("application/vnd.docker.multiplexed-stream") != std::string_view::npos) {
    tty = false;
  } else {
    // No stream type given: frames start with a stream byte of 0, 1 or 2 and three zero bytes.
    const auto* b = reinterpret_cast<const unsigned char*>(body.data());
    tty = !(body.empty() || (body.size() >= 8 && b[0] <= 2 && b[1] == 0 && b[2] == 0 && b[3] == 0));
  }
  std::string text;
  std::size_t consumed = 0;
  for (auto payload : log_stream_payloads(body, tty)) {
    text += repair_utf8(payload);
    consumed += payload.size() + (tty ? 0 : 8);
  }
  if (consumed != body.size()) throw std::runtime_error("the log stream ended inside a frame");
  return text;
}

}  // namespace mnera::shell
