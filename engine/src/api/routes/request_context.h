// What a route reads of its caller (agent and session headers) and the times it writes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http_types.h"

namespace mnera {

// Route times: now in UTC with the offset "+00:00", with microseconds (default) or whole seconds.
std::string route_timestamp();
std::string route_timestamp_seconds();

// `x-agent-id`, else `fallback` ("rest-api"; "hook" for the observe route).
std::string caller_agent_id(const Request& request, std::string_view fallback = "rest-api");
// `x-session-id`, or nullopt.
std::optional<std::string> caller_session_id(const Request& request);

}  // namespace mnera
