// The UI's model-provider settings: five texts in `llm-provider.json` of the config folder, the
// same file the engine's settings route reads and writes. The file holds API keys: it is only ever
// readable by its owner, and the keys are never logged.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace mnera::shell {

struct LlmProviderConfig {
  std::string provider;
  std::string ollama_url = "http://127.0.0.1:11434";
  std::string lm_studio_url = "http://127.0.0.1:1234";
  std::string openai_api_key;
  std::string anthropic_api_key;

  bool operator==(const LlmProviderConfig&) const = default;
};

// The defaults: no provider, the two local servers' usual addresses, no keys.
LlmProviderConfig default_llm_provider_config();
// Compact JSON, the five members in field order, non-ASCII as UTF-8.
std::string serialize_llm_provider_config(const LlmProviderConfig& config);
// The record of a JSON text: an object with each of the five fields exactly once as a string
// (other members skipped), or an array of exactly five strings; nullopt for anything else.
std::optional<LlmProviderConfig> parse_llm_provider_text(const std::string& text);
// The record of a command argument, or the decoder's cause ("missing field `provider`", ...).
std::variant<LlmProviderConfig, std::string> llm_provider_from_argument(const nlohmann::json& value);

// The stored settings, or the defaults when there is no valid file.
LlmProviderConfig read_llm_provider_config();
// Replaces the file: written to an owner-only temporary file beside it and renamed over it, so an
// interrupted write never loses the stored keys. Answers whether it was written.
bool write_llm_provider_config(const LlmProviderConfig& config);
// The same for an explicit path.
bool write_llm_provider_file(const std::filesystem::path& path, const LlmProviderConfig& config);

}  // namespace mnera::shell
