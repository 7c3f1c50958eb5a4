// Reading loosely typed members of a bus event's metadata, with the conversions the consumers
// apply to values that other producers send.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mnera {

// The member, or nullptr when it is absent or null (or the metadata is no object).
const nlohmann::ordered_json* metadata_member(const nlohmann::ordered_json& metadata, std::string_view key);
// The member's text (a non-text value as its JSON text), or `fallback` when absent or null.
std::string metadata_text(const nlohmann::ordered_json& metadata, std::string_view key, std::string fallback);
// The member as an integer: integers, floats (truncated), booleans and integer texts; `fallback`
// when absent or null. Throws std::invalid_argument for anything else.
std::int64_t metadata_int(const nlohmann::ordered_json& metadata, std::string_view key, std::int64_t fallback);
// The member as a number: numbers, booleans and number texts; `fallback` when absent or null.
// Throws std::invalid_argument for anything else.
double metadata_number(const nlohmann::ordered_json& metadata, std::string_view key, double fallback);
// The member's truth: false when absent or null, zero, empty text, list or object.
bool metadata_truthy(const nlohmann::ordered_json& metadata, std::string_view key);

}  // namespace mnera
