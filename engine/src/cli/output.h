// How the command-line client shapes what it prints.
#pragma once
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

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

// A stream buffer that passes text on to another one with its control characters made visible, so
// that stored text cannot drive the user's terminal (retitle it, clear it, move the cursor and
// overwrite what was printed) nor show itself in another order than it has: C0 controls other
// than line feed and tab, delete, and the C1 controls (U+0080 to U+009F, as UTF-8) become "\xNN"
// with the code in two lower-case hex digits, and a carriage return "\r"; the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) become "\uNNNN" with four
// lower-case hex digits. Everything else, other UTF-8 included, passes unchanged; JSON text, which
// escapes its controls itself, passes unchanged.
class ControlEscapingBuffer : public std::streambuf {
 public:
  explicit ControlEscapingBuffer(std::streambuf* target) : target_(target) {}
  ~ControlEscapingBuffer() override;
  ControlEscapingBuffer(const ControlEscapingBuffer&) = delete;
  ControlEscapingBuffer& operator=(const ControlEscapingBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void put(unsigned char c);
  void write(const char* s, std::size_t n);
  // Writes the code point `code` as "\x" and two, or "\u" and four, lower-case hex digits.
  void write_escaped(unsigned code);
  void release_pending();

  std::streambuf* target_;
  // The first bytes of a UTF-8 sequence that may be a control, waiting for the rest.
  unsigned char pending_[2] = {};
  std::size_t pending_size_ = 0;
};

// The text with its control characters made visible as ControlEscapingBuffer does.
std::string escape_controls(std::string_view text);

}  // namespace mnera::cli
