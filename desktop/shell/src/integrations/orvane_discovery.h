// Finding the assistant engine on its fixed local address: whether something answers, whether it
// is the assistant engine, and whether its protocol is one this shell speaks.
#pragma once
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace mnera::shell {

// The assistant engine's fixed address and the one protocol version this shell speaks.
inline constexpr const char* ORVANE_ENGINE_BASE_URL = "http://127.0.0.1:8767";
inline constexpr unsigned long long ORVANE_EXPECTED_PROTOCOL = 1;

// `discover_orvane_engine`: the record with available, compatible, version, protocol, reason and
// foreign_engine. Never fails; waits at most a short, bounded time.
nlohmann::ordered_json discover_orvane_engine();

// The same probe against GET `base_url` + "/health", with `limit` on the whole exchange.
nlohmann::ordered_json discover_orvane_engine_at(const std::string& base_url, std::chrono::milliseconds limit);

// The record for a health answer that arrived (status below 400) with body `body`.
nlohmann::ordered_json judge_orvane_health(const std::string& body);

}  // namespace mnera::shell
