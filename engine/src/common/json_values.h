// Small readings of JSON values shared by the services: truthiness, optional members and text.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/json_text.h"

namespace mnera {

// Python-like truthiness: false for null, false, 0, "", [] and {}; true for anything else.
template <class Json>
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.template get<bool>();
  if (value.is_number()) return value.template get<double>() != 0.0;
  if (value.is_string()) return !value.template get_ref<const std::string&>().empty();
  return !value.empty();
}

// The value, or JSON null when there is none.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A member that should be text: text as it is, null as empty, anything else as its JSON text
// (written as json_text writes it).
template <class Json>
std::string text_of(const Json& value) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_null()) return "";
  return json_text(value);
}

}  // namespace mnera
