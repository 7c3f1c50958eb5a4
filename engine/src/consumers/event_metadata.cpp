#include "consumers/event_metadata.h"

#include <cmath>
#include <stdexcept>

#include "common/validation.h"

namespace mnera {
namespace {

std::invalid_argument not_a(std::string_view what, std::string_view key, const nlohmann::ordered_json& value) {
  return std::invalid_argument("metadata " + std::string(key) + " is not " + std::string(what) + ": " + value.dump());
}

}  // namespace

const nlohmann::ordered_json* metadata_member(const nlohmann::ordered_json& metadata, std::string_view key) {
  if (!metadata.is_object()) return nullptr;
  auto found = metadata.find(key);
  if (found == metadata.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string metadata_text(const nlohmann::ordered_json& metadata, std::string_view key, std::string fallback) {
  const auto* value = metadata_member(metadata, key);
  if (value == nullptr) return fallback;
  return value->is_string() ? value->get<std::string>() : value->dump();
}

std::int64_t metadata_int(const nlohmann::ordered_json& metadata, std::string_view key, std::int64_t fallback) {
  const auto* value = metadata_member(metadata, key);
  if (value == nullptr) return fallback;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (std::isfinite(d)) return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value->is_string()) {
    if (auto parsed = parse_int_text(value->get_ref<const std::string&>())) return *parsed;
  }
  throw not_a("an integer", key, *value);
}

double metadata_number(const nlohmann::ordered_json& metadata, std::string_view key, double fallback) {
  const auto* value = metadata_member(metadata, key);
  if (value == nullptr) return fallback;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    if (auto parsed = parse_float_text(value->get_ref<const std::string&>())) return *parsed;
  }
  throw not_a("a number", key, *value);
}

bool metadata_truthy(const nlohmann::ordered_json& metadata, std::string_view key) {
  const auto* value = metadata_member(metadata, key);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return !value->empty();  // lists and objects
}

}  // namespace mnera
