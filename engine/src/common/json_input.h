// Checks of JSON text that comes from outside, made before it is parsed: the parser and every
// later copy or writer of the value walk it recursively, and a number beyond the double range
// makes the parser throw something other than a syntax error.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mnera {

// Arrays and objects may nest this deep in a request body.
inline constexpr std::size_t JSON_MAX_DEPTH = 256;

// Where and why outside JSON text is refused before parsing.
struct JsonInputFault {
  std::size_t offset = 0;  // byte offset of the offending bracket or number
  std::string reason;      // e.g. "nesting deeper than 256 levels"
};

// The first bracket that opens level max_depth + 1, or the first number whose value is beyond
// the range of a double (1e400); nullopt when neither occurs. Text inside strings is skipped;
// text that is not JSON at all is left to the parser.
std::optional<JsonInputFault> json_input_fault(std::string_view text,
                                               std::size_t max_depth = JSON_MAX_DEPTH);

}  // namespace mnera
