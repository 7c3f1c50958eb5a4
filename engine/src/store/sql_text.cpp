#include "store/sql_text.h"

namespace mnera {

std::string sql_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

std::size_t sql_list_slots(std::size_t n) {
  constexpr std::size_t LARGEST_ROUNDED = 1024;
  if (n > LARGEST_ROUNDED) return n;
  std::size_t slots = 1;
  while (slots < n) slots *= 2;
  return slots;
}

std::string escape_like(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace mnera
