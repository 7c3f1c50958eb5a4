#include "commands/command_args.h"

#include <cmath>
#include <limits>

#include "commands/decoder_text.h"

namespace mnera::shell {

void CommandArgs::fail(const std::string& key, const std::string& cause) {
  failure_ = "invalid args `" + key + "` for command `" + command_ + "`: " + cause;
}

const nlohmann::json* CommandArgs::member(const std::string& key, bool required) {
  if (failure_) return nullptr;
  if (payload_.bytes) {
    fail(key, "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
    return nullptr;
  }
  const nlohmann::json* found = nullptr;
  if (payload_.args.is_object()) {
    auto it = payload_.args.find(key);
    if (it != payload_.args.end()) found = &*it;
  }
  if (found == nullptr && required) fail(key, "command " + command_ + " missing required key " + key);
  return found;
}

std::optional<std::string> CommandArgs::string(const std::string& key) {
  const nlohmann::json* value = member(key, true);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    fail(key, invalid_type(*value, "a string"));
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<bool> CommandArgs::boolean(const std::string& key) {
  const nlohmann::json* value = member(key, true);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) {
    fail(key, invalid_type(*value, "a boolean"));
    return std::nullopt;
  }
  return value->get<bool>();
}

std::optional<std::uint32_t> CommandArgs::u32(const std::string& key) {
  const nlohmann::json* value = member(key, true);
  if (value == nullptr) return std::nullopt;
  constexpr auto MAX = std::numeric_limits<std::uint32_t>::max();
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= MAX) {
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  }
  if (value->is_number_integer()) {
    fail(key, "invalid value: integer `" + value->dump() + "`, expected u32");
  } else {
    fail(key, invalid_type(*value, "u32"));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> CommandArgs::strings(const std::string& key) {
  const nlohmann::json* value = member(key, true);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) {
    fail(key, invalid_type(*value, "a sequence"));
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& element : *value) {
    if (!element.is_string()) {
      fail(key, invalid_type(element, "a string"));
      return std::nullopt;
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::optional<bool>> CommandArgs::optional_boolean(const std::string& key) {
  if (failure_) return std::nullopt;
  const nlohmann::json* value = member(key, false);
  if (failure_) return std::nullopt;
  if (value == nullptr || value->is_null()) return std::optional<std::optional<bool>>(std::in_place);
  if (!value->is_boolean()) {
    fail(key, invalid_type(*value, "a boolean"));
    return std::nullopt;
  }
  return std::optional<bool>{value->get<bool>()};
}

std::optional<LlmProviderConfig> CommandArgs::llm_provider(const std::string& key) {
  const nlohmann::json* value = member(key, true);
  if (value == nullptr) return std::nullopt;
  auto config = llm_provider_from_argument(*value);
  if (auto* cause = std::get_if<std::string>(&config)) {
    fail(key, *cause);
    return std::nullopt;
  }
  return std::get<LlmProviderConfig>(config);
}

}  // namespace mnera::shell
