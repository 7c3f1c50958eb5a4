#include "cli/output.h"

#include <sstream>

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

void print_json_sorted(std::ostream& out, const ojson& value) {
  JsonTextOptions options;
  options.sort_keys = true;
  options.indent = 2;
  out << json_text(value, options) << "\n";
}

void print_json_ordered(std::ostream& out, const ojson& value) {
  JsonTextOptions options;
  options.indent = 2;
  out << json_text(value, options) << "\n";
}

ControlEscapingBuffer::~ControlEscapingBuffer() { release_lead(); }

void ControlEscapingBuffer::write(const char* s, std::size_t n) { target_->sputn(s, static_cast<std::streamsize>(n)); }

void ControlEscapingBuffer::release_lead() {
  if (!lead_pending_) return;
  lead_pending_ = false;
  write("\xC2", 1);
}

void ControlEscapingBuffer::write_escaped(unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char escaped[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
  write(escaped, 4);
}

void ControlEscapingBuffer::put(unsigned char c) {
  if (lead_pending_) {
    lead_pending_ = false;
    if (c >= 0x80 && c <= 0x9F) {
      write_escaped(c);
      return;
    }
    write("\xC2", 1);
  }
  if (c == 0xC2) {
    lead_pending_ = true;
    return;
  }
  if (c >= 0x20 || c == '\n' || c == '\t') {
    const char plain_char = static_cast<char>(c);
    write(&plain_char, 1);
  } else if (c == '\r') {
    write("\\r", 2);
  } else {
    write_escaped(c);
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
    while (run < n && !lead_pending_) {
      const auto c = static_cast<unsigned char>(s[run]);
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0xC2) break;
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
  release_lead();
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
