// JSON text written byte for byte the way Python's json.dumps writes it.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace mnera {

struct JsonTextOptions {
  bool ensure_ascii = true;  // escape non-ASCII as \uXXXX (surrogate pairs); else raw UTF-8
  bool compact = false;      // "," and ":" separators; else ", " and ": "
  bool sort_keys = false;    // members sorted by key (code point order)
  int indent = -1;           // >= 0: one member or element a line, indented by that many spaces
                             // a level, "," ending lines (Python's indent=); < 0: one line
};

// Writes the value (on one line unless `indent` is set). Invalid UTF-8 in strings and keys becomes U+FFFD; NaN and the
// infinities are written "NaN", "Infinity", "-Infinity".
std::string json_text(const nlohmann::ordered_json& value, JsonTextOptions options = {});
std::string json_text(const nlohmann::json& value, JsonTextOptions options = {});

// Python's repr of a float: shortest round-trip digits, fixed notation for decimal exponents
// -4..15, else "1e-05" / "1.5e+16"; whole values keep ".0"; "nan", "inf", "-inf".
std::string float_text(double value);

// `value` rounded to `digits` decimals the way Python's round() does: the decimal nearest to the
// exact binary value, ties to even.
double round_half_even(double value, int digits);

}  // namespace mnera
