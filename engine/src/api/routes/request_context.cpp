#include "api/routes/request_context.h"

#include <chrono>

#include "common/time_iso.h"

namespace mnera {

std::string route_timestamp() { return format_offset(now_utc()); }

std::string route_timestamp_seconds() { return format_offset(std::chrono::floor<std::chrono::seconds>(now_utc())); }

std::string caller_agent_id(const Request& request, std::string_view fallback) {
  return request.header("x-agent-id").value_or(std::string(fallback));
}

std::optional<std::string> caller_session_id(const Request& request) { return request.header("x-session-id"); }

}  // namespace mnera
