#include "transfer/importers.h"

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

#include "common/regex.h"
#include "common/text.h"
#include "transfer/instruction_reader.h"

namespace mnera {

namespace {

constexpr std::string_view NOTE_SOURCE_AGENT = "imported:claude-code";
constexpr std::string_view IMPORTED_TAG = "imported";
constexpr double IMPORTANT_IMPORTANCE = 0.8;
constexpr double DEFAULT_IMPORTANCE = 0.6;

// A heading: one to six "#" at the very start, then white space.
const Regex& heading_pattern() {
  static const Regex re(R"(^#{1,6}\s+(.*)$)");
  return re;
}
// A bullet: optional indent, "-" or "*", then white space.
const Regex& bullet_pattern() {
  static const Regex re(R"(^\s*[-*]\s+(.*)$)");
  return re;
}
// The upper-case words that mark an item as important (case matters).
const Regex& important_pattern() {
  static const Regex re(R"(\b(?:IMPORTANT|CRITICAL|MUST)\b)");
  return re;
}
// The openings that make an item a preference, in any letter case.
const Regex& preference_pattern() {
  static const Regex re(R"(^(?:always|never|prefer|avoid|do not|don't|use|require)\b)", true);
  return re;
}
const Regex& link_pattern() {
  static const Regex re(R"(\[([^\]]+)\]\(([^)]+)\))");
  return re;
}

MemoryDraft build_item_draft(std::string item, const std::optional<std::string>& section,
                             std::string_view source_format, std::string_view source_agent) {
  std::vector<std::string> tags{std::string(IMPORTED_TAG), std::string(source_format)};
  if (section && !section->empty()) tags.push_back(section_slug(*section));
  bool important = important_pattern().search(item);
  std::string type = important || preference_pattern().search(item) ? "preference" : "fact";
  double importance = important ? IMPORTANT_IMPORTANCE : DEFAULT_IMPORTANCE;
  return MemoryDraft::make(std::move(item), std::move(type), std::string(source_agent), importance, std::move(tags));
}

// True when `path` is `folder` or lies below it (both canonical).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// The draft of one linked note: its body stripped, typed by its front matter; nullopt when it
// gives none (a special file or an empty body).
std::optional<MemoryDraft> note_draft(const std::filesystem::path& note) {
  auto text = read_instruction_file(note);
  if (!text) return std::nullopt;
  NoteParts parts = parse_frontmatter(*text);
  std::string content = strip(parts.body);
  if (content.empty()) return std::nullopt;
  auto type_field = parts.front_matter.find("type");
  std::string type = type_field == parts.front_matter.end() ? "fact" : note_memory_type(type_field->second);
  return MemoryDraft::make(std::move(content), std::move(type), std::string(NOTE_SOURCE_AGENT), DEFAULT_IMPORTANCE,
                           {std::string(IMPORTED_TAG), "claude-memory"});
}

// The canonical form of an existing path; InstructionFileError naming it otherwise.
std::filesystem::path canonical_or_fail(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) throw InstructionFileError(path.string() + ": " + ec.message());
  return resolved;
}

}  // namespace

// ---- Budget ----

void DraftBudget::charge(const MemoryDraft& draft) {
  std::size_t size =
      draft.content.size() + draft.content_hash.size() + draft.memory_type.size() + draft.source_agent.size();
  for (const auto& tag : draft.tags) size += tag.size();
  used_ += size;
  if (used_ > limit_) {
    throw DraftLimitError("the drafts of one import or scan may hold at most " + std::to_string(limit_) +
                          " bytes of text; these hold more");
  }
}

std::vector<MemoryDraft> Importer::parse(const std::filesystem::path& path) const {
  DraftBudget budget;
  return parse(path, budget);
}

// ---- Instruction files ----

std::string section_slug(std::string_view section) {
  std::string lower = to_lower(section);
  std::string slug;
  bool pending_dash = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !slug.empty()) slug.push_back('-');
    pending_dash = false;
    slug.push_back(c);
  }
  return slug;
}

std::vector<MemoryDraft> parse_instruction_text(std::string_view text, std::string_view source_format,
                                                std::string_view source_agent, DraftBudget* budget) {
  std::vector<MemoryDraft> drafts;
  std::optional<std::string> section;
  for (const std::string& line : splitlines(text)) {
    if (auto heading = heading_pattern().find(line)) {
      section = strip(heading->group(line, 1));
      continue;
    }
    auto bullet = bullet_pattern().find(line);
    if (!bullet) continue;
    std::string item = strip(bullet->group(line, 1));
    if (item.empty()) continue;
    MemoryDraft draft = build_item_draft(std::move(item), section, source_format, source_agent);
    if (budget) budget->charge(draft);
    drafts.push_back(std::move(draft));
  }
  return drafts;
}

ClaudeMdImporter::ClaudeMdImporter() : ClaudeMdImporter("claude-md", "imported:claude-code", "CLAUDE.md") {}

ClaudeMdImporter::ClaudeMdImporter(std::string source_format, std::string source_agent, std::string filename)
    : source_format_(std::move(source_format)),
      source_agent_(std::move(source_agent)),
      filename_(std::move(filename)) {}

bool ClaudeMdImporter::detect(const std::filesystem::path& path) const { return path.filename() == filename_; }

std::vector<MemoryDraft> ClaudeMdImporter::parse(const std::filesystem::path& path, DraftBudget& budget) const {
  auto text = read_instruction_file(path);
  if (!text) return {};
  return parse_instruction_text(*text, source_format_, source_agent_, &budget);
}

CodexAgentsImporter::CodexAgentsImporter() : ClaudeMdImporter("codex-agents", "imported:codex", "AGENTS.md") {}

GeminiMdImporter::GeminiMdImporter() : ClaudeMdImporter("gemini-md", "imported:gemini", "GEMINI.md") {}

// ---- Claude memory notes ----

NoteParts parse_frontmatter(std::string_view text) {
  constexpr std::string_view FENCE = "---";
  NoteParts parts;
  if (!text.starts_with("---\n")) {
    parts.body = text;
    return parts;
  }
  // The closing fence is a later line of exactly "---" with a line feed after it.
  for (std::size_t pos = 4;;) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;
    if (text.substr(pos, end - pos) == FENCE) {
      for (const std::string& line : splitlines(text.substr(4, pos - 4))) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        parts.front_matter[strip(std::string_view(line).substr(0, colon))] =
            strip(std::string_view(line).substr(colon + 1));
      }
      parts.body = text.substr(end + 1);
      return parts;
    }
    pos = end + 1;
  }
  parts.body = text;
  return parts;
}

std::string note_memory_type(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> TYPE_MAP{
      {"feedback", "preference"},   {"user", "context"},  {"project", "context"}, {"reference", "fact"},
      {"preference", "preference"}, {"fact", "fact"},     {"pattern", "pattern"}, {"decision", "decision"},
      {"context", "context"},       {"entity", "entity"}, {"error", "error"}};
  auto it = TYPE_MAP.find(to_lower(type));
  return it == TYPE_MAP.end() ? "fact" : it->second;
}

std::vector<std::string> index_link_targets(std::string_view index_text) {
  std::vector<std::string> targets;
  for (const RegexMatch& m : link_pattern().find_all(index_text)) {
    targets.emplace_back(m.group(index_text, 2));
  }
  return targets;
}

bool ClaudeMemoryImporter::detect(const std::filesystem::path& path) const { return path.filename() == "MEMORY.md"; }

std::vector<MemoryDraft> ClaudeMemoryImporter::parse(const std::filesystem::path& path, DraftBudget& budget) const {
  auto index = read_instruction_file(path);
  if (!index) return {};
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::filesystem::path root = canonical_or_fail(folder);

  std::vector<MemoryDraft> drafts;
  // The draft of each note read so far (nullopt: it gives none), so a note linked many times is
  // read once.
  std::map<std::filesystem::path, std::optional<MemoryDraft>> notes;
  for (const std::string& target : index_link_targets(*index)) {
    std::filesystem::path note = folder / target;
    std::error_code ec;
    auto status = std::filesystem::status(note, ec);
    if (status.type() == std::filesystem::file_type::not_found) continue;
    if (ec) throw InstructionFileError(note.string() + ": " + ec.message());
    std::filesystem::path resolved = canonical_or_fail(note);
    if (!lies_within(resolved, root)) {
      spdlog::warn("Skipping the link {} of {}: it leads outside the index's folder", target, path.string());
      continue;
    }
    auto known = notes.find(resolved);
    if (known == notes.end()) known = notes.emplace(resolved, note_draft(resolved)).first;
    if (!known->second) continue;
    budget.charge(*known->second);
    drafts.push_back(*known->second);
  }
  return drafts;
}

// ---- The registry ----

const std::vector<const Importer*>& all_importers() {
  static const ClaudeMemoryImporter claude_memory;
  static const ClaudeMdImporter claude_md;
  static const CodexAgentsImporter codex_agents;
  static const GeminiMdImporter gemini_md;
  static const std::vector<const Importer*> all{&claude_memory, &claude_md, &codex_agents, &gemini_md};
  return all;
}

const Importer* detect_importer(const std::filesystem::path& path) {
  for (const Importer* importer : all_importers()) {
    if (importer->detect(path)) return importer;
  }
  return nullptr;
}

const Importer* importer_for_format(std::string_view source_format) {
  for (const Importer* importer : all_importers()) {
    if (importer->source_format() == source_format) return importer;
  }
  return nullptr;
}

}  // namespace mnera
