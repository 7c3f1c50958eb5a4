#include "common/json_input.h"

#include <cmath>
#include <cstdlib>

namespace mnera {

namespace {

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

JsonInputError::JsonInputError(JsonInputFault fault)
    : std::runtime_error(fault.reason + " at byte " + std::to_string(fault.offset)), fault_(std::move(fault)) {}

std::size_t json_value_estimate(std::string_view text) {
  std::size_t values = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{' || c == ',' || c == ':') {
      ++values;
    }
  }
  return values;
}

std::optional<JsonInputFault> json_input_fault(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // Skip the string, escapes included; an unterminated one is the parser's to report.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return JsonInputFault{i, "nesting deeper than " + std::to_string(max_depth) + " levels"};
      }
      ++i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i;
      while (i < text.size() && is_number_char(text[i])) ++i;
      std::string token(text.substr(start, i - start));
      bool plain_integer = token.find_first_of(".eE") == std::string::npos;
      // Integers that fit nowhere else are read as doubles too; strtod gives HUGE_VAL on overflow
      // (and a finite value on underflow, which the parser accepts).
      if (!plain_integer || token.size() > 300) {
        double value = std::strtod(token.c_str(), nullptr);
        if (std::isinf(value)) return JsonInputFault{start, "number out of range: '" + token.substr(0, 40) + "'"};
      }
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace mnera
