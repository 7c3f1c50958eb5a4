// How the command-line client shapes what it prints.
#pragma once
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace mnera::cli {

// The text cut to `max_chars` code points, its last one replaced by "…"; unchanged when
// `max_chars` <= 0 or the text is not longer.
std::string truncate_text(const std::string& text, long long max_chars);

// A copy of the answer whose `memories` list keeps only objects, each `content` truncated.
nlohmann::ordered_json compact_memories(const nlohmann::ordered_json& answer, long long max_chars);

// A value as plain text: strings as they are, numbers as JSON writes them (floats keep ".0"),
// true, false and null spelled as in JSON; lists and objects as JSON text.
std::string plain(const nlohmann::ordered_json& value);

// The member's plain text, or `missing` when the object lacks it.
std::string plain_member(const nlohmann::ordered_json& object, const char* key, const std::string& missing);

// "No memories found." or the numbered memory lines of a recall or search answer.
void print_memory_lines(std::ostream& out, const nlohmann::ordered_json& answer);

// The --json output: two-space indentation, keys sorted, non-ASCII escaped; a final newline.
void print_json_sorted(std::ostream& out, const nlohmann::ordered_json& value);
// The same with the members in the order they arrived.
void print_json_ordered(std::ostream& out, const nlohmann::ordered_json& value);

}  // namespace mnera::cli
