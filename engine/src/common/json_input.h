// JSON text that comes from outside (request bodies, archive lines, foreign files, the answers of
// other services and of the local model) is checked before it is parsed: the parser and every
// later copy, comparison or writer of the value walk it recursively, so one bound on nesting keeps
// a hostile text from exhausting the stack, and a number beyond the double range makes the parser
// throw something other than a syntax error. Every such text is parsed through parse_json_input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mnera {

// Arrays and objects may nest this deep in any JSON text from outside.
inline constexpr std::size_t JSON_MAX_DEPTH = 256;

// An object from outside may have this many members: the ordered object looks each new member's
// name up among those before it, so its parse costs the square of its member count.
inline constexpr std::size_t JSON_MAX_OBJECT_MEMBERS = 2048;

// Where and why outside JSON text is refused before parsing.
struct JsonInputFault {
  std::size_t offset = 0;  // byte offset of the offending bracket, member or number
  std::string reason;      // e.g. "nesting deeper than 256 levels"
};

// The first bracket that opens level max_depth + 1, the first member name past
// JSON_MAX_OBJECT_MEMBERS in one object, or the first number whose value is beyond the range of a
// double (1e400); nullopt when none occurs. Text inside strings is skipped;
// text that is not JSON at all is left to the parser.
std::optional<JsonInputFault> json_input_fault(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH);

// How many values (member names included) the parse of `text` makes, found by reading it without
// building them: what a parse would hold is known, and text that is not JSON is refused, before
// the parse. Throws the parser's nlohmann::json::parse_error for text that is not JSON, and its
// out_of_range for a number beyond the range of any number type (which json_input_fault finds
// first).
std::size_t json_value_count(std::string_view text);

// What a parsed tree holds beyond its values' nodes: the texts of its strings and member names
// that do not fit inside their string object (longer than JSON_INLINE_TEXT_BYTES).
inline constexpr std::size_t JSON_INLINE_TEXT_BYTES = 15;

// A request works on the long texts of its body's tree while it runs: it copies them as it reads
// its fields, redacts and hashes them, hands them to the model and the store, and may answer or
// publish them. What a tree's long texts make the engine hold is counted this many times over.
inline constexpr std::uint64_t JSON_TEXT_HELD_COPIES = 8;

struct JsonTreeSize {
  std::size_t values = 0;        // as json_value_count
  std::uint64_t text_bytes = 0;  // of strings and member names held outside their nodes
  // The bytes a parse and the work on its texts hold, at `value_bytes` a node.
  std::uint64_t held_bytes(std::uint64_t value_bytes) const {
    return values * value_bytes + text_bytes * JSON_TEXT_HELD_COPIES;
  }
};

// As json_value_count, with the bytes of the tree's texts: what a parse of `text` will hold, its
// strings included, known before the parse.
JsonTreeSize json_tree_size(std::string_view text);

// Outside JSON text refused by json_input_fault; what() is "<reason> at byte <offset>".
class JsonInputError : public std::runtime_error {
 public:
  explicit JsonInputError(JsonInputFault fault);
  const JsonInputFault& fault() const { return fault_; }

 private:
  JsonInputFault fault_;
};

// Parses outside JSON text: throws JsonInputError for a fault of json_input_fault and the parser's
// own nlohmann::json::parse_error for text that is not JSON.
template <class Json = nlohmann::ordered_json>
Json parse_json_input(std::string_view text) {
  if (auto fault = json_input_fault(text)) throw JsonInputError(std::move(*fault));
  return Json::parse(text);
}

// As parse_json_input, but answers a discarded value (is_discarded()) instead of throwing, like
// the parser's own parse(text, nullptr, false).
template <class Json = nlohmann::ordered_json>
Json parse_json_input_or_discarded(std::string_view text) {
  if (json_input_fault(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace mnera
