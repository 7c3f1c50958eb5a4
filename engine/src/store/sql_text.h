// Pieces of SQL text every store writes the same way, whatever the database.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mnera {

// "?, ?, ?" for n values.
std::string sql_placeholders(std::size_t n);

// The placeholders of an IN list of n values: n rounded up to a power of two (exact above 1,024),
// so that statements over lists of many lengths share a few texts, each prepared once per
// connection. The slots past the values are bound to NULL, which an IN list never matches.
std::size_t sql_list_slots(std::size_t n);

// `text` as a LIKE operand that matches only itself (with backslash as the escape: ESCAPE '\').
std::string escape_like(std::string_view text);

}  // namespace mnera
