// Importers of agent instruction files: CLAUDE.md, AGENTS.md and GEMINI.md (one bullet, one
// draft) and Claude's MEMORY.md index (one linked note, one draft). They only read files: the
// drafts go back to the caller, nothing is stored. Shared by the engine's routes and the
// command-line client.
#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace mnera {

// Most text that the drafts of one import or one onboarding scan may hold together (content, hash,
// type, writer and tags of every draft). A note linked twice yields two drafts, so an index that
// links a large note, or itself, many times would otherwise multiply its text without bound.
inline constexpr std::size_t DRAFT_TEXT_LIMIT = 32u * 1024 * 1024;

// The drafts of one import or scan passed the limit of their budget; the message says so.
class DraftLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Counts the draft text that one import or scan has produced so far.
class DraftBudget {
 public:
  explicit DraftBudget(std::size_t limit = DRAFT_TEXT_LIMIT) : limit_(limit) {}
  // Adds the draft's text; throws DraftLimitError when the total passes the limit.
  void charge(const MemoryDraft& draft);
  std::size_t used() const { return used_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

// One importer: which files it accepts and how it turns one into drafts. Reads fail with
// InstructionFileError (see instruction_reader.h); a FIFO, device or socket gives no drafts.
class Importer {
 public:
  virtual ~Importer() = default;
  // The format name: "claude-memory", "claude-md", "codex-agents" or "gemini-md".
  virtual std::string_view source_format() const = 0;
  // The file name this importer reads: "MEMORY.md", "CLAUDE.md", "AGENTS.md" or "GEMINI.md".
  virtual std::string_view file_name() const = 0;
  // True when the file's name is this importer's file name (exact, case included).
  virtual bool detect(const std::filesystem::path& path) const = 0;
  // The drafts of the file, in file order, within a budget of DRAFT_TEXT_LIMIT.
  std::vector<MemoryDraft> parse(const std::filesystem::path& path) const;
  // The drafts of the file, each charged to `budget` as it is made (DraftLimitError beyond it).
  virtual std::vector<MemoryDraft> parse(const std::filesystem::path& path, DraftBudget& budget) const = 0;
};

// CLAUDE.md: every non-empty bullet becomes a draft of the agent "imported:claude-code", tagged
// "imported", the format and the slug of its section.
class ClaudeMdImporter : public Importer {
 public:
  ClaudeMdImporter();
  std::string_view source_format() const override { return source_format_; }
  std::string_view file_name() const override { return filename_; }
  bool detect(const std::filesystem::path& path) const override;
  using Importer::parse;
  std::vector<MemoryDraft> parse(const std::filesystem::path& path, DraftBudget& budget) const override;

 protected:
  ClaudeMdImporter(std::string source_format, std::string source_agent, std::string filename);

 private:
  const std::string source_format_;
  const std::string source_agent_;
  const std::string filename_;
};

// AGENTS.md, read like CLAUDE.md, for the agent "imported:codex".
class CodexAgentsImporter : public ClaudeMdImporter {
 public:
  CodexAgentsImporter();
};

// GEMINI.md, read like CLAUDE.md, for the agent "imported:gemini".
class GeminiMdImporter : public ClaudeMdImporter {
 public:
  GeminiMdImporter();
};

// MEMORY.md: each Markdown link names a note beside the index; the note's body is a draft whose
// type comes from its front matter. Only links that resolve inside the index's own folder are
// followed (others are skipped with a warning); a target that does not exist is passed over. Each
// note is read once per parse, however often it is linked.
class ClaudeMemoryImporter : public Importer {
 public:
  std::string_view source_format() const override { return "claude-memory"; }
  std::string_view file_name() const override { return "MEMORY.md"; }
  bool detect(const std::filesystem::path& path) const override;
  using Importer::parse;
  std::vector<MemoryDraft> parse(const std::filesystem::path& path, DraftBudget& budget) const override;
};

// One instance of each importer: MEMORY.md, CLAUDE.md, AGENTS.md, GEMINI.md, in this order.
const std::vector<const Importer*>& all_importers();
// The first importer that accepts the path's file name, or nullptr.
const Importer* detect_importer(const std::filesystem::path& path);
// The importer of a format name, or nullptr for a name outside the four.
const Importer* importer_for_format(std::string_view source_format);

// ---- The parsers behind the importers, over texts already read ----

// The drafts of an instruction file's text (headings set the section, bullets give drafts), each
// charged to `budget` when one is given.
std::vector<MemoryDraft> parse_instruction_text(std::string_view text, std::string_view source_format,
                                                std::string_view source_agent, DraftBudget* budget = nullptr);
// A section's tag: lower-cased, each run outside a-z and 0-9 one "-", no "-" at either end.
std::string section_slug(std::string_view section);

// A note split into its front matter ("key: value" lines between a first line "---" and a later
// line "---" with a line feed after it; keys and values stripped, nothing else of YAML) and the
// text after it; without front matter the whole text is the body. A note's content is its body
// stripped.
struct NoteParts {
  std::map<std::string, std::string> front_matter;
  std::string body;
};
NoteParts parse_frontmatter(std::string_view text);
// The memory type of a note's front-matter `type` (any case); "fact" for any other value.
std::string note_memory_type(std::string_view type);
// The Markdown link targets of an index, in order ("[text](target)", text and target non-empty).
std::vector<std::string> index_link_targets(std::string_view index_text);

}  // namespace mnera
