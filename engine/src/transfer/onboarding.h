// The onboarding scan: finds agent instruction files (MEMORY.md, CLAUDE.md, AGENTS.md, GEMINI.md)
// under a list of folders and parses each with its importer. Blocking file work: run it off the
// event loop. Shared by the engine's routes and the command-line client.
#pragma once
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models.h"
#include "transfer/importers.h"

namespace mnera {

// The tag that marks drafts found by the onboarding scan.
inline constexpr std::string_view ONBOARDED_TAG = "onboarded";

// One scanned file that gave drafts.
struct OnboardFinding {
  std::string path;                 // the file, as the walk reached it from its root
  std::string source_format;        // the format of the importer that read it
  std::vector<MemoryDraft> drafts;  // never empty

  // {"path", "source_format", "drafts": [draft JSON, ...]}
  nlohmann::ordered_json to_json() const;
};

// Asked before each folder is listed and each file is read; true ends the scan at once with
// OnboardScanStopped (the engine stops scans this way when it shuts down).
using ScanStopCheck = std::function<bool()>;

// A scan that its stop check ended.
class OnboardScanStopped : public std::runtime_error {
 public:
  OnboardScanStopped() : std::runtime_error("the onboarding scan was stopped") {}
};

// Scans the roots in the given order (overlapping roots report a file once per root). A root
// that does not exist is passed over, any other root that is not a folder is the only
// candidate, and a folder gives every entry below it whose name ends in ".md", hidden folders
// included: each folder's own entries first, then its sub-folders, both in name order.
// Symbolic links to folders are not followed and unreadable folders are skipped with a warning.
// Each candidate is parsed by the importer of its name (others are passed over); with
// `tag_onboarded` every draft carries ONBOARDED_TAG. A read error ends the whole scan
// (InstructionFileError), and so do drafts beyond the budget, DRAFT_TEXT_LIMIT for the whole scan
// unless one is given (DraftLimitError), and `stop_requested` (OnboardScanStopped); nothing
// gathered before it is returned.
std::vector<OnboardFinding> onboard_scan(const std::vector<std::string>& roots, bool tag_onboarded = false,
                                         const ScanStopCheck& stop_requested = {});
std::vector<OnboardFinding> onboard_scan(const std::vector<std::string>& roots, bool tag_onboarded, DraftBudget& budget,
                                         const ScanStopCheck& stop_requested = {});

// The default roots: ".claude", ".codex" and ".gemini" in the home folder, then the working
// directory.
std::vector<std::string> default_onboard_roots();

// A scan path as the scan route receives it: "." becomes the working directory, each
// "%USERPROFILE%" (any letter case) the Windows profile folder when one is given (non-empty),
// and every backslash a forward slash.
std::string translate_scan_path(std::string_view path, std::string_view windows_userprofile);

// Appends ONBOARDED_TAG to the draft's tags when it lacks it.
void add_onboarded_tag(MemoryDraft& draft);

}  // namespace mnera
