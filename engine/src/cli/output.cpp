#include "cli/output.h"

#include <sstream>
#include <utility>

#include "common/json_text.h"
#include "common/text.h"

namespace mnera::cli {

using ojson = nlohmann::ordered_json;

std::string truncate_text(const std::string& text, long long max_chars) {
  if (max_chars <= 0) return text;
  if (static_cast<long long>(cp_len(text)) <= max_chars) return text;
  return cp_prefix(text, static_cast<std::size_t>(max_chars - 1)) + "\u2026";
}

ojson compact_memories(const ojson& answer, long long max_chars) {
  ojson copy = answer;
  if (!copy.is_object() || !copy.contains("memories") || !copy["memories"].is_array()) return copy;
  ojson kept = ojson::array();
  for (const auto& memory : copy["memories"]) {
    if (!memory.is_object()) continue;
    ojson m = memory;
    if (m.contains("content") && m["content"].is_string()) {
      m["content"] = truncate_text(m["content"].get<std::string>(), max_chars);
    }
    kept.push_back(std::move(m));
  }
  copy["memories"] = std::move(kept);
  return copy;
}

std::string plain(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  JsonTextOptions options;
  options.ensure_ascii = false;
  return json_text(value, options);
}

std::string plain_member(const ojson& object, const char* key, const std::string& missing) {
  if (!object.is_object() || !object.contains(key)) return missing;
  return plain(object.at(key));
}

void print_memory_lines(std::ostream& out, const ojson& answer) {
  const ojson* memories = nullptr;
  if (answer.is_object() && answer.contains("memories") && answer["memories"].is_array()) {
    memories = &answer["memories"];
  }
  if (!memories || memories->empty()) {
    out << "No memories found.\n";
    return;
  }
  int n = 0;
  for (const auto& memory : *memories) {
    ++n;
    if (!memory.is_object()) continue;
    std::string tags;
    if (memory.contains("tags") && memory["tags"].is_array()) {
      for (const auto& tag : memory["tags"]) {
        if (!tags.empty()) tags += ",";
        tags += plain(tag);
      }
    }
    out << n << ". " << plain_member(memory, "id", "(lean)") << " [" << plain_member(memory, "memory_type", "unknown")
        << " importance=" << plain_member(memory, "importance", "?") << " tags=" << tags << "]\n"
        << plain_member(memory, "content", "") << "\n";
  }
}

namespace {

// JSON text as printed: a delete character, which JSON leaves as it is and which can only stand
// in a string, is written as its escape, so that the text needs nothing escaped on the terminal.
void print_json(std::ostream& out, const ojson& value, const JsonTextOptions& options) {
  std::string text = json_text(value, options);
  for (std::size_t at = text.find('\x7f'); at != std::string::npos; at = text.find('\x7f', at)) {
    text.replace(at, 1, "\\u007f");
  }
  out << text << "\n";
}

}  // namespace

void print_json_sorted(std::ostream& out, const ojson& value) {
  JsonTextOptions options;
  options.sort_keys = true;
  options.indent = 2;
  print_json(out, value, options);
}

void print_json_ordered(std::ostream& out, const ojson& value) {
  JsonTextOptions options;
  options.indent = 2;
  print_json(out, value, options);
}

namespace {

// A byte that is shown escaped by itself.
bool escaped_byte(unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F; }

// A byte that starts a UTF-8 sequence of an escaped control: U+0080 to U+009F (C2 80 to C2 9F),
// U+061C (D8 9C), and the bidirectional controls from U+200E to U+2069 (E2 80 .., E2 81 ..).
bool control_lead(unsigned char c) { return c == 0xC2 || c == 0xD8 || c == 0xE2; }

enum class Match { no, prefix, whole };

// Whether `bytes` are an escaped control's UTF-8 sequence, or the start of one.
Match control_sequence(const unsigned char* bytes, std::size_t size) {
  switch (bytes[0]) {
    case 0xC2:
      return size == 2 && bytes[1] >= 0x80 && bytes[1] <= 0x9F ? Match::whole : Match::no;
    case 0xD8:
      return size == 2 && bytes[1] == 0x9C ? Match::whole : Match::no;
    case 0xE2:
      if (size == 2) return bytes[1] == 0x80 || bytes[1] == 0x81 ? Match::prefix : Match::no;
      if (bytes[1] == 0x80) {
        const bool mark = bytes[2] == 0x8E || bytes[2] == 0x8F;       // U+200E, U+200F
        const bool embedding = bytes[2] >= 0xAA && bytes[2] <= 0xAE;  // U+202A to U+202E
        return mark || embedding ? Match::whole : Match::no;
      }
      return bytes[2] >= 0xA6 && bytes[2] <= 0xA9 ? Match::whole : Match::no;  // U+2066 to U+2069
    default:
      return Match::no;
  }
}

unsigned code_point(const unsigned char* bytes, std::size_t size) {
  if (size == 2) return ((bytes[0] & 0x1Fu) << 6) | (bytes[1] & 0x3Fu);
  return ((bytes[0] & 0x0Fu) << 12) | ((bytes[1] & 0x3Fu) << 6) | (bytes[2] & 0x3Fu);
}

}  // namespace

ControlEscapingBuffer::~ControlEscapingBuffer() { release_pending(); }

void ControlEscapingBuffer::write(const char* s, std::size_t n) { target_->sputn(s, static_cast<std::streamsize>(n)); }

void ControlEscapingBuffer::release_pending() {
  if (pending_size_ == 0) return;
  write(reinterpret_cast<const char*>(pending_), std::exchange(pending_size_, 0));
}

void ControlEscapingBuffer::write_escaped(unsigned code) {
  static constexpr char HEX[] = "0123456789abcdef";
  if (code <= 0xFF) {
    const char escaped[4] = {'\\', 'x', HEX[code >> 4], HEX[code & 0xF]};
    write(escaped, 4);
    return;
  }
  const char escaped[6] = {'\\', 'u', HEX[code >> 12], HEX[(code >> 8) & 0xF], HEX[(code >> 4) & 0xF], HEX[code & 0xF]};
  write(escaped, 6);
}

void ControlEscapingBuffer::put(unsigned char c) {
  if (pending_size_ > 0) {
    unsigned char bytes[3] = {pending_[0], pending_[1], c};
    const std::size_t size = pending_size_ + 1;
    bytes[size - 1] = c;
    switch (control_sequence(bytes, size)) {
      case Match::whole:
        pending_size_ = 0;
        write_escaped(code_point(bytes, size));
        return;
      case Match::prefix:
        pending_[pending_size_++] = c;
        return;
      case Match::no:
        // Not a control: what waited passes, and this byte is looked at on its own.
        release_pending();
        break;
    }
  }
  if (control_lead(c)) {
    pending_[0] = c;
    pending_size_ = 1;
  } else if (c == '\r') {
    write("\\r", 2);
  } else if (escaped_byte(c)) {
    write_escaped(c);
  } else {
    const char plain_char = static_cast<char>(c);
    write(&plain_char, 1);
  }
}

ControlEscapingBuffer::int_type ControlEscapingBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  put(static_cast<unsigned char>(traits_type::to_char_type(c)));
  return c;
}

std::streamsize ControlEscapingBuffer::xsputn(const char* s, std::streamsize n) {
  // Runs without anything to escape go on in one piece.
  std::streamsize i = 0;
  while (i < n) {
    std::streamsize run = i;
    while (run < n && pending_size_ == 0) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (escaped_byte(c) || control_lead(c)) break;
      ++run;
    }
    if (run > i) {
      write(s + i, static_cast<std::size_t>(run - i));
      i = run;
      continue;
    }
    put(static_cast<unsigned char>(s[i]));
    ++i;
  }
  return n;
}

int ControlEscapingBuffer::sync() {
  release_pending();
  return target_->pubsync();
}

std::string escape_controls(std::string_view text) {
  std::stringbuf sink;
  {
    ControlEscapingBuffer escaping(&sink);
    escaping.sputn(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return sink.str();
}

}  // namespace mnera::cli
