// How the shell's JSON decoding names a value of the wrong kind, the same way for every command
// argument and for the model-provider record: "invalid type: string \"x\", expected a boolean".
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace mnera::shell {

// The kind and (for scalars) the value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: {described value}, expected {expected}".
std::string invalid_type(const nlohmann::json& value, const std::string& expected);

}  // namespace mnera::shell
