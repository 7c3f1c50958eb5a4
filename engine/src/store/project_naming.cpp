#include "store/project_naming.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_input.h"

namespace mnera {
namespace {

namespace fs = std::filesystem;

constexpr const char* PACKAGE_MARKER = "package.json";
constexpr const char* REPOSITORY_MARKER = ".git";
constexpr const char* PNPM_WORKSPACE_FILE = "pnpm-workspace.yaml";
// Workspace files are small; anything larger is not read.
constexpr std::uintmax_t MAX_WORKSPACE_FILE_BYTES = 1024 * 1024;

CanonicalProjectName ephemeral() { return {std::string(EPHEMERAL_PROJECT_NAME), "ephemeral"}; }

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The text of a regular file of at most MAX_WORKSPACE_FILE_BYTES, else nullopt.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > MAX_WORKSPACE_FILE_BYTES) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return text.str();
}

// `path` equals `root` or lies under it (both absolute and normalised).
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool starts_with_root_text(std::string_view raw, std::string_view root) {
  if (raw == root) return true;
  return raw.size() > root.size() && raw.substr(0, root.size()) == root && raw[root.size()] == '/';
}

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string unquote(std::string text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.erase(0, 1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.pop_back();
  return text;
}

// The block list under "packages:" of a pnpm workspace file.
std::vector<std::string> pnpm_patterns(const std::string& text) {
  std::vector<std::string> patterns;
  std::istringstream lines(text);
  std::string line;
  bool in_list = false;
  while (std::getline(lines, line)) {
    auto trimmed = trim(line);
    if (!in_list) {
      in_list = trimmed.rfind("packages:", 0) == 0;
      continue;
    }
    if (trimmed.rfind("- ", 0) == 0) {
      patterns.push_back(unquote(trim(std::string_view(trimmed).substr(2))));
    } else if (!trimmed.empty() && trimmed.front() != '#') {
      in_list = false;
    }
  }
  return patterns;
}

std::vector<std::string> package_json_patterns(const std::string& text) {
  auto json = parse_json_input_or_discarded<nlohmann::json>(text);
  if (json.is_discarded() || !json.is_object()) return {};
  auto it = json.find("workspaces");
  if (it == json.end()) return {};
  const nlohmann::json* list = nullptr;
  if (it->is_array()) {
    list = &*it;
  } else if (it->is_object()) {
    auto packages = it->find("packages");
    if (packages != it->end() && packages->is_array()) list = &*packages;
  }
  if (!list) return {};
  std::vector<std::string> patterns;
  for (const auto& item : *list) patterns.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return patterns;
}

std::vector<std::string> workspace_patterns(const fs::path& dir) {
  auto pnpm = dir / PNPM_WORKSPACE_FILE;
  if (regular_file_exists(pnpm)) {
    auto text = read_small_file(pnpm);
    return text ? pnpm_patterns(*text) : std::vector<std::string>{};
  }
  auto text = read_small_file(dir / PACKAGE_MARKER);
  return text ? package_json_patterns(*text) : std::vector<std::string>{};
}

// The workspace patterns of `dir` name `member` (a directory under it).
bool declares_member(const fs::path& dir, const fs::path& member) {
  if (member == dir || !is_within(member, dir)) return false;
  auto relative = member.lexically_relative(dir).generic_string();
  for (auto pattern : workspace_patterns(dir)) {
    while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
    if (fnmatch(pattern.c_str(), relative.c_str(), FNM_NOESCAPE) == 0) return true;
  }
  return false;
}

// The nearest of `dir` and its ancestors that holds the repository marker.
std::optional<fs::path> repository_root(fs::path dir) {
  while (true) {
    if (entry_exists(dir / REPOSITORY_MARKER)) return dir;
    if (dir == dir.parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::string last_component(const fs::path& dir) {
  auto name = dir.filename().string();
  return name.empty() ? dir.string() : name;
}

}  // namespace

std::vector<std::string> default_temporary_roots() {
  std::vector<std::string> roots{"/tmp", "/var/tmp"};
  std::error_code ec;
  auto platform = fs::temp_directory_path(ec).lexically_normal().string();
  while (platform.size() > 1 && platform.back() == '/') platform.pop_back();
  if (!ec && !platform.empty() && std::find(roots.begin(), roots.end(), platform) == roots.end()) {
    roots.push_back(platform);
  }
  return roots;
}

CanonicalProjectName canonical_project_name(const std::optional<std::string>& raw,
                                            const std::vector<std::string>& temporary_roots) {
  if (!raw || raw->empty()) return ephemeral();
  const std::string& text = *raw;
  std::error_code ec;
  bool absolute = text.front() == '/';
  if (!fs::exists(text, ec)) {
    if (!absolute) return {text, "semantic"};
    for (const auto& root : temporary_roots) {
      if (starts_with_root_text(text, root)) return ephemeral();
    }
    return {text, "path"};
  }

  auto real = fs::canonical(text, ec);
  if (ec) return absolute ? CanonicalProjectName{text, "path"} : CanonicalProjectName{text, "semantic"};
  for (const auto& root : temporary_roots) {
    auto real_root = fs::weakly_canonical(root, ec);
    if (!ec && is_within(real, real_root)) return ephemeral();
  }

  fs::path start = fs::is_directory(real, ec) ? real : real.parent_path();
  std::vector<fs::path> candidates;
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (regular_file_exists(dir / PACKAGE_MARKER)) candidates.push_back(dir);
    if (dir == dir.parent_path()) break;
  }

  if (!candidates.empty()) {
    fs::path chosen = candidates.front();
    auto first_repository = repository_root(chosen);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const auto& outer = candidates[i];
      if (!declares_member(outer, chosen)) break;
      if (repository_root(outer) != first_repository) break;
      chosen = outer;
    }
    return {last_component(chosen), "path"};
  }
  if (auto repository = repository_root(start)) return {last_component(*repository), "path"};
  return ephemeral();
}

CanonicalProjectName canonical_project_name(const std::optional<std::string>& raw) {
  return canonical_project_name(raw, default_temporary_roots());
}

}  // namespace mnera
