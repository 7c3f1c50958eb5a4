// Downloads the page starts (the UI's archive export): saved into the user's download folder under
// the suggested name made into a plain file name, never over an existing file ("name (1).ext",
// ...), and the page is told where with the event "download-finished" {"path"}.
#pragma once
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mnera::shell {

inline constexpr const char* DOWNLOAD_FINISHED_EVENT = "download-finished";

// The XDG download folder, else <home>/Downloads; nullopt when neither can be told.
std::optional<std::filesystem::path> download_folder();
// `suggested` as one plain file name: path separators and control characters become "_",
// surrounding blanks and leading dots go, and nothing left (or too long) falls back sensibly.
std::string plain_file_name(std::string_view suggested);
// Creates an empty file `name` in `folder` (the folder too when missing), or "stem (n).ext" for the
// first n that is free, exclusively; answers its path, or nullopt when none could be created.
std::optional<std::filesystem::path> reserve_download_file(const std::filesystem::path& folder,
                                                           const std::string& name);

// Handles every download of `context`'s web views this way (connected once per context).
void handle_downloads(WebKitWebContext* context);

}  // namespace mnera::shell
