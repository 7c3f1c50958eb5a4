#include "transfer/onboarding.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "transfer/importers.h"
#include "transfer/instruction_reader.h"

namespace mnera {

namespace {

namespace fs = std::filesystem;

// A path text in the form the walk reports: repeated "/" and "." components dropped, no trailing
// "/", "." for nothing ("a//b/./c/" -> "a/b/c"; ".." stays).
std::string normal_path_text(std::string_view text) {
  std::string out = text.starts_with('/') ? "/" : "";
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    pos = end + 1;
  }
  return out.empty() ? "." : out;
}

std::string join_path_text(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  if (folder.ends_with('/')) return folder + name;
  return folder + "/" + name;
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

struct FolderEntry {
  std::string name;
  bool is_folder = false;  // a real folder, not a link to one
};

// The entries of a folder in name order; nullopt (after a warning) when it cannot be listed.
std::optional<std::vector<FolderEntry>> list_folder(const std::string& folder) {
  std::vector<FolderEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    bool is_folder = it->symlink_status(type_ec).type() == fs::file_type::directory;
    entries.push_back({it->path().filename().string(), is_folder && !type_ec});
  }
  if (ec) {
    spdlog::warn("Onboarding scan skips {}: {}", folder, ec.message());
    return std::nullopt;
  }
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

void throw_if_stopped(const ScanStopCheck& stop_requested) {
  if (stop_requested && stop_requested()) throw OnboardScanStopped();
}

// Every entry below `root` whose name ends in ".md": each folder's own entries, then its
// sub-folders depth first, both in name order.
std::vector<std::string> markdown_entries(const std::string& root, const ScanStopCheck& stop_requested) {
  std::vector<std::string> found;
  std::vector<std::string> pending{root};  // folders still to list, the next one at the back
  while (!pending.empty()) {
    throw_if_stopped(stop_requested);
    std::string folder = std::move(pending.back());
    pending.pop_back();
    auto entries = list_folder(folder);
    if (!entries) continue;
    std::vector<std::string> sub_folders;
    for (const auto& entry : *entries) {
      std::string path = join_path_text(folder, entry.name);
      if (entry.name.ends_with(".md")) found.push_back(path);
      if (entry.is_folder) sub_folders.push_back(std::move(path));
    }
    std::move(sub_folders.rbegin(), sub_folders.rend(), std::back_inserter(pending));
  }
  return found;
}

// The candidates of one root, as the scan describes them.
std::vector<std::string> root_candidates(const std::string& root_text, const ScanStopCheck& stop_requested) {
  std::string root = normal_path_text(root_text);
  std::error_code ec;
  fs::file_status status = fs::status(root, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) throw InstructionFileError(root + ": " + ec.message());
  if (status.type() != fs::file_type::directory) return {root};
  return markdown_entries(root, stop_requested);
}

}  // namespace

nlohmann::ordered_json OnboardFinding::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& draft : drafts) list.push_back(draft.to_json());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = path;
  out["source_format"] = source_format;
  out["drafts"] = std::move(list);
  return out;
}

void add_onboarded_tag(MemoryDraft& draft) {
  if (std::find(draft.tags.begin(), draft.tags.end(), ONBOARDED_TAG) == draft.tags.end()) {
    draft.tags.emplace_back(ONBOARDED_TAG);
  }
}

std::vector<OnboardFinding> onboard_scan(const std::vector<std::string>& roots, bool tag_onboarded,
                                         const ScanStopCheck& stop_requested) {
  DraftBudget budget;
  return onboard_scan(roots, tag_onboarded, budget, stop_requested);
}

std::vector<OnboardFinding> onboard_scan(const std::vector<std::string>& roots, bool tag_onboarded, DraftBudget& budget,
                                         const ScanStopCheck& stop_requested) {
  std::vector<OnboardFinding> findings;
  for (const std::string& root : roots) {
    throw_if_stopped(stop_requested);
    for (const std::string& candidate : root_candidates(root, stop_requested)) {
      throw_if_stopped(stop_requested);
      const Importer* importer = detect_importer(candidate);
      if (!importer) continue;
      std::vector<MemoryDraft> drafts = importer->parse(candidate, budget);
      if (drafts.empty()) continue;
      if (tag_onboarded) {
        for (auto& draft : drafts) add_onboarded_tag(draft);
      }
      findings.push_back({candidate, std::string(importer->source_format()), std::move(drafts)});
    }
  }
  return findings;
}

std::vector<std::string> default_onboard_roots() {
  std::string home = normal_path_text(home_folder());
  return {join_path_text(home, ".claude"), join_path_text(home, ".codex"), join_path_text(home, ".gemini"),
          fs::current_path().string()};
}

std::string translate_scan_path(std::string_view path, std::string_view windows_userprofile) {
  constexpr std::string_view TOKEN = "%USERPROFILE%";
  std::string text = path == "." ? fs::current_path().string() : std::string(path);
  if (!windows_userprofile.empty()) {
    std::string replaced;
    std::size_t pos = 0;
    while (pos < text.size()) {
      bool token = text.size() - pos >= TOKEN.size() &&
                   std::equal(TOKEN.begin(), TOKEN.end(), text.begin() + static_cast<std::ptrdiff_t>(pos),
                              [](char a, char b) { return a == std::toupper(static_cast<unsigned char>(b)); });
      if (token) {
        replaced.append(windows_userprofile);
        pos += TOKEN.size();
      } else {
        replaced.push_back(text[pos++]);
      }
    }
    text = std::move(replaced);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace mnera
