// Pieces of SQL text every store writes the same way, whatever the database.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mnera {

// "?, ?, ?" for n values.
std::string sql_placeholders(std::size_t n);

// `text` as a LIKE operand that matches only itself (with backslash as the escape: ESCAPE '\').
std::string escape_like(std::string_view text);

}  // namespace mnera
