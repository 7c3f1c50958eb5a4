#include "common/nul_text.h"

#include <string>
#include <utility>

namespace mnera {

using ojson = nlohmann::ordered_json;

NulTextError::NulTextError() : std::invalid_argument(std::string(NUL_TEXT_MESSAGE)) {}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

FieldError nul_text_error(ojson loc, std::string_view text) {
  FieldError error;
  error.type = "value_error";
  error.loc = std::move(loc);
  error.msg = "Value error, " + std::string(NUL_TEXT_MESSAGE);
  error.input = echo_of(std::string(text));
  error.ctx = {{"error", ojson::object()}};
  return error;
}

namespace {

ojson extended(const ojson& loc, ojson step) {
  ojson out = loc;
  out.push_back(std::move(step));
  return out;
}

// Values nest no deeper than the parser allowed (JSON_MAX_DEPTH for outside text).
void collect(const ojson& value, const ojson& loc, FieldErrorList& errors) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!holds_nul(text)) return;
    if (errors.full()) {
      errors.count_unlisted();
    } else {
      errors.add(nul_text_error(loc, text));
    }
  } else if (value.is_array()) {
    std::size_t index = 0;
    for (const auto& item : value) collect(item, extended(loc, index++), errors);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (holds_nul(key)) errors.add(nul_text_error(extended(loc, key), key));
      collect(item, extended(loc, key), errors);
    }
  }
}

}  // namespace

FieldErrorList nul_text_errors(const ojson& value, const ojson& prefix) {
  FieldErrorList errors;
  collect(value, prefix, errors);
  return errors;
}

}  // namespace mnera
