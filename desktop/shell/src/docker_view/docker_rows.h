// How the shell's Docker view turns the daemon's answers into the UI's rows: container summaries
// into status rows, statistics samples into usage rows, log streams into text.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mnera::shell {

// The first of the summary's `Names` without its leading "/"s; "" when there is none.
std::string container_display_name(const nlohmann::json& summary);
// {name, state, health, image} of one container summary ("unknown" for an absent State or Status).
nlohmann::ordered_json container_status_row(const nlohmann::json& summary);
// {name, cpu_percent, memory_mb} of one statistics sample; nullopt when the sample is not usable
// (no sample, or a counter missing or not an unsigned number).
std::optional<nlohmann::ordered_json> container_usage_row(const std::string& name, const nlohmann::json& sample);
// The first sample of a statistics answer (one object, a list, or one object per line); null when
// there is none.
nlohmann::json first_stats_sample(std::string_view body);
// A log answer as text: each payload (every frame of a multiplexed stream, or the whole body of a
// raw TTY stream) decoded as UTF-8 on its own, invalid bytes replaced by U+FFFD.
std::string log_text(std::string_view body, std::string_view content_type);

}  // namespace mnera::shell
