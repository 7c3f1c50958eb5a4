#include "common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/text.h"

namespace mnera {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, char32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    Utf8Unit u = utf8_next(s, pos);
    char32_t c = u.valid ? u.cp : 0xFFFD;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
          if (c >= 0x10000) {
            char32_t v = c - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
          } else {
            append_u_escape(out, c);
          }
        } else if (u.valid) {
          out.append(s.substr(pos, u.len));
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
    pos += u.len;
  }
  out.push_back('"');
}

template <class Json>
class Writer {
 public:
  Writer(std::string& out, const JsonTextOptions& options)
      : out_(out),
        options_(options),
        item_sep_(options.compact || options.indent >= 0 ? "," : ", "),
        key_sep_(options.compact ? ":" : ": ") {}

  void write(const Json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::null:
        out_ += "null";
        break;
      case T::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case T::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        break;
      case T::number_unsigned:
        out_ += std::to_string(v.template get<std::uint64_t>());
        break;
      case T::number_float:
        write_float(v.template get<double>());
        break;
      case T::string:
        write_string(out_, v.template get_ref<const std::string&>(), options_.ensure_ascii);
        break;
      case T::array:
        write_array(v);
        break;
      case T::object:
        write_object(v);
        break;
      case T::binary:
      case T::discarded:
        throw std::invalid_argument("json_text: value has no JSON text");
    }
  }

 private:
  void write_float(double d) {
    if (std::isnan(d)) {
      out_ += "NaN";
    } else if (std::isinf(d)) {
      out_ += d > 0 ? "Infinity" : "-Infinity";
    } else {
      out_ += float_text(d);
    }
  }

  void write_array(const Json& v) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    ++depth_;
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_ += item_sep_;
      first = false;
      new_line();
      write(item);
    }
    --depth_;
    new_line();
    out_.push_back(']');
  }

  // With an indent, the line break and indentation before an item or a closing bracket.
  void new_line() {
    if (options_.indent < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(options_.indent) * depth_, ' ');
  }

  void write_object(const Json& v) {
    // Keys are compared as written (repaired UTF-8): byte order is code point order.
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(repair_utf8(it.key()), &*it);
    if (options_.sort_keys) {
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    ++depth_;
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_ += item_sep_;
      first = false;
      new_line();
      write_string(out_, key, options_.ensure_ascii);
      out_ += key_sep_;
      write(*value);
    }
    --depth_;
    new_line();
    out_.push_back('}');
  }

  std::string& out_;
  const JsonTextOptions& options_;
  const char* item_sep_;
  const char* key_sep_;
  std::size_t depth_ = 0;
};

template <class Json>
std::string write_json(const Json& value, const JsonTextOptions& options) {
  std::string out;
  Writer<Json>(out, options).write(value);
  return out;
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value, JsonTextOptions options) {
  return write_json(value, options);
}

std::string json_text(const nlohmann::json& value, JsonTextOptions options) { return write_json(value, options); }

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) throw std::runtime_error("float_text: to_chars failed");
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent < -4 || exponent > 15) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char ebuf[8];
    int n = std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out.append(ebuf, static_cast<std::size_t>(n));
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  }
  return out;
}

double round_half_even(double value, int digits) {
  // printf rounds the exact binary value, ties to even; reading the text back gives the nearest
  // double.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return std::strtod(text, nullptr);
}

}  // namespace mnera
