// Agent instruction files as the importers and the onboarding scan read them from disk. The input
// is the main file's text, then the notes a MEMORY.md index may link ("n0.md", "n1.md", ...), each
// after PART_SEPARATOR; its first byte picks the reading: CLAUDE.md, AGENTS.md, GEMINI.md or
// MEMORY.md through its importer, or an onboarding scan of a folder holding all of them. Only the
// refusals the routes answer (unreadable file, draft budget spent) may escape.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fuzz_support.h"
#include "transfer/importers.h"
#include "transfer/instruction_reader.h"
#include "transfer/onboarding.h"

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const FILE_NAMES[] = {"CLAUDE.md", "AGENTS.md", "GEMINI.md", "MEMORY.md"};
  const fs::path folder = mnera::fuzz::scratch_folder() / "instructions";
  fs::remove_all(folder);
  fs::create_directories(folder / "nested");
  auto parts = mnera::fuzz::split_parts(mnera::fuzz::text_of(data + 1, size - 1));
  const char* name = FILE_NAMES[data[0] % 4];
  const bool scan = data[0] & 0x04;
  write_text(folder / name, parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) write_text(folder / ("n" + std::to_string(i - 1) + ".md"), parts[i]);
  try {
    if (scan) {
      // The same text under every name, one level down as well.
      for (const char* other : FILE_NAMES) write_text(folder / "nested" / other, parts[0]);
      for (const auto& finding : mnera::onboard_scan({folder.string()}, /*tag_onboarded=*/true)) finding.to_json();
    } else {
      const mnera::Importer* importer = mnera::detect_importer(folder / name);
      if (importer == nullptr) mnera::fuzz::finding(std::string("no importer for ") + name);
      for (const auto& draft : importer->parse(folder / name)) draft.to_json();
    }
  } catch (const mnera::InstructionFileError&) {
  } catch (const mnera::DraftLimitError&) {
  }
  return 0;
}
