#include "cli/output.h"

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
    out << n << ". " << plain_member(memory, "id", "(lean)") << " ["
        << plain_member(memory, "memory_type", "unknown")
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

}  // namespace mnera::cli
