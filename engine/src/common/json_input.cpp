#include "common/json_input.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace mnera {

namespace {

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

JsonInputError::JsonInputError(JsonInputFault fault)
    : std::runtime_error(fault.reason + " at byte " + std::to_string(fault.offset)), fault_(std::move(fault)) {}

std::size_t json_value_count(std::string_view text) { return json_tree_size(text).values; }

JsonTreeSize json_tree_size(std::string_view text) {
  // Counts the parser's events without keeping anything; a syntax error is thrown as the parser's
  // own, with its position and reason.
  struct Counter {
    std::size_t values = 0;
    std::uint64_t text_bytes = 0;
    bool counted_text(const std::string& s) {
      if (s.size() > JSON_INLINE_TEXT_BYTES) text_bytes += s.size() + 1;
      return ++values;
    }
    bool null() { return ++values; }
    bool boolean(bool) { return ++values; }
    bool number_integer(nlohmann::json::number_integer_t) { return ++values; }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return ++values; }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return ++values; }
    bool string(std::string& s) { return counted_text(s); }
    bool binary(nlohmann::json::binary_t&) { return ++values; }
    bool start_object(std::size_t) { return ++values; }
    bool key(std::string& s) { return counted_text(s); }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return ++values; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
      if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&error)) throw *syntax;
      if (const auto* range = dynamic_cast<const nlohmann::json::out_of_range*>(&error)) throw *range;
      throw std::runtime_error(error.what());
    }
  } counter;
  nlohmann::json::sax_parse(text, &counter);
  return JsonTreeSize{counter.values, counter.text_bytes};
}

std::optional<JsonInputFault> json_input_fault(std::string_view text, std::size_t max_depth) {
  // Per open bracket: the members seen so far of an object, or NOT_AN_OBJECT for an array.
  constexpr std::size_t NOT_AN_OBJECT = static_cast<std::size_t>(-1);
  std::vector<std::size_t> members;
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
      if (members.size() + 1 > max_depth) {
        return JsonInputFault{i, "nesting deeper than " + std::to_string(max_depth) + " levels"};
      }
      members.push_back(c == '{' ? 0 : NOT_AN_OBJECT);
      ++i;
    } else if (c == ']' || c == '}') {
      if (!members.empty()) members.pop_back();
      ++i;
    } else if (c == ':') {
      if (!members.empty() && members.back() != NOT_AN_OBJECT && ++members.back() > JSON_MAX_OBJECT_MEMBERS) {
        return JsonInputFault{i, "an object with more than " + std::to_string(JSON_MAX_OBJECT_MEMBERS) + " members"};
      }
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
