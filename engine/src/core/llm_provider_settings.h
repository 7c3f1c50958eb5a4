// The model-provider settings file that the desktop program and the engine both read and write:
// ~/.config/agent-mnera/llm-provider.json, one JSON object of five texts. It holds API keys, so it
// is only ever written owner-only, and its content is never logged.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace mnera {

// The five members with the engine's defaults, in file order.
nlohmann::ordered_json default_llm_provider_settings();
// The file's path: always below ".config" in the home folder (XDG_CONFIG_HOME is not consulted).
std::string llm_provider_settings_path();
// The defaults with every member of the file laid over them (extra members passed through); the
// defaults alone when the file is missing, unreadable or not a JSON object.
nlohmann::ordered_json read_llm_provider_settings(const std::string& path = llm_provider_settings_path());
// Replaces the file with `settings` (the five members, in order; nothing else is kept), written as
// one line with ", " and ": " separators and non-ASCII as \u escapes. The text goes to a new
// owner-only file beside the target (links are not followed), which is then renamed over it.
// Creates the folder. Throws std::system_error or std::filesystem::filesystem_error on failure.
void write_llm_provider_settings(const nlohmann::ordered_json& settings,
                                 const std::string& path = llm_provider_settings_path());

}  // namespace mnera
