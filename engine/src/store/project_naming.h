// Canonical project naming of server mode: a bare name, a repository path or a path deep inside a
// monorepo package all map to one stable project name. Reads the local file system; missing or
// unreadable files count as absent, so it never fails.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mnera {

// The one name that collects throw-away locations.
inline constexpr std::string_view EPHEMERAL_PROJECT_NAME = "_ephemeral";

// A canonical name and how it was found: "path", "semantic" or "ephemeral".
struct CanonicalProjectName {
  std::string name;
  std::string kind;
  bool operator==(const CanonicalProjectName&) const = default;
};

// "/tmp", "/var/tmp" and the environment's temporary directory when it is neither.
std::vector<std::string> default_temporary_roots();

// The canonical name of `raw` (see the file comment); paths equal to or under one of
// `temporary_roots` are ephemeral.
CanonicalProjectName canonical_project_name(const std::optional<std::string>& raw,
                                            const std::vector<std::string>& temporary_roots);
// As above with default_temporary_roots().
CanonicalProjectName canonical_project_name(const std::optional<std::string>& raw);

}  // namespace mnera
