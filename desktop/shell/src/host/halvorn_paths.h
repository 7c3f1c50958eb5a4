// Where the desktop shell finds the folders it shares with the other programs of its family, its
// own configuration folder and the engine's data root. Every function reads the environment afresh
// (nothing is cached), holds no state and creates no folder unless it says so.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace mnera::shell {

namespace fs = std::filesystem;

// Identifier of the application; also the name of its data folder under the data home.
inline constexpr const char* APP_IDENTIFIER = "com.tarnwick.agent-mnera";

// HOME when set and not empty, else the password-database home when not empty.
std::optional<fs::path> home_folder();
// XDG_DATA_HOME when absolute, else <home>/.local/share.
std::optional<fs::path> data_home();
// XDG_CONFIG_HOME when absolute, else <home>/.config.
std::optional<fs::path> config_home();
// <data home>/Halvorn, the family folder shared with the sibling programs.
std::optional<fs::path> halvorn_data_dir();
// <config home>/agent-mnera.
std::optional<fs::path> config_dir();
// <data home>/com.tarnwick.agent-mnera.
std::optional<fs::path> app_data_dir();
// <config folder>/runtime-mode.
std::optional<fs::path> runtime_mode_path();
// <config folder>/llm-provider.json.
std::optional<fs::path> llm_provider_path();

// The path of the running program, symbolic links resolved; absent when the system cannot tell.
std::optional<fs::path> current_exe();
// The resource folder of the program: <program folder>/../lib/agent-mnera, the same layout in the
// build tree as in an installation. Fails with a message when the program path is unknown.
std::variant<fs::path, std::string> resource_dir();

// The first "<piece>/node" of a PATH value (split at ':' keeping empty pieces, an empty piece
// meaning the working folder) that is a regular file after following links; absent when none.
std::optional<fs::path> find_in_path(std::string_view path_value);
// Removes a Windows verbatim prefix (\\?\UNC\ or \\?\); any other path comes back unchanged.
fs::path strip_verbatim_prefix(const fs::path& path);
// Writes `bytes` to "<target minus extension>.tmp-<pid>" and renames it over `target`.
std::error_code write_atomic(const fs::path& target, std::string_view bytes);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);
// A leading "~" or "~user" replaced by that home folder, the way the engine reads its data folder.
std::string expand_home(const std::string& path);

// The engine's data root: MNERA_DATA_DIR when not blank (a leading ~ expanded), else <root>/mnera
// for the `root` of <family folder>/data-root.json, else <application data folder>/data, else
// <sidecars folder>/data. Creates it; returns the path or the message that names what failed.
std::variant<fs::path, std::string> resolve_data_root(const std::optional<fs::path>& app_data,
                                                      const fs::path& sidecars_dir);

}  // namespace mnera::shell
