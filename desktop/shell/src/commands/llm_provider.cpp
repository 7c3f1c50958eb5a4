#include "commands/llm_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "commands/decoder_text.h"
#include "common/text.h"
#include "host/halvorn_paths.h"

namespace mnera::shell {
namespace {

namespace fs = std::filesystem;
using FieldPtr = std::string LlmProviderConfig::*;

constexpr std::array<std::pair<const char*, FieldPtr>, 5> FIELDS{{
    {"provider", &LlmProviderConfig::provider},
    {"ollama_url", &LlmProviderConfig::ollama_url},
    {"lm_studio_url", &LlmProviderConfig::lm_studio_url},
    {"openai_api_key", &LlmProviderConfig::openai_api_key},
    {"anthropic_api_key", &LlmProviderConfig::anthropic_api_key},
}};

}  // namespace

LlmProviderConfig default_llm_provider_config() { return LlmProviderConfig{}; }

std::string serialize_llm_provider_config(const LlmProviderConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, field] : FIELDS) out[name] = config.*field;
  return out.dump();
}

std::variant<LlmProviderConfig, std::string> llm_provider_from_argument(const nlohmann::json& value) {
  LlmProviderConfig config;
  if (value.is_array()) {
    if (value.size() != FIELDS.size()) {
      return "invalid length " + std::to_string(value.size()) + ", expected struct LlmProviderConfig with 5 elements";
    }
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      if (!value[i].is_string()) return invalid_type(value[i], "a string");
      config.*FIELDS[i].second = value[i].get<std::string>();
    }
    return config;
  }
  if (!value.is_object()) return invalid_type(value, "struct LlmProviderConfig");
  for (const auto& [name, field] : FIELDS) {
    auto it = value.find(name);
    if (it == value.end()) return std::string("missing field `") + name + "`";
    if (!it->is_string()) return invalid_type(*it, "a string");
    config.*field = it->get<std::string>();
  }
  return config;
}

std::optional<LlmProviderConfig> parse_llm_provider_text(const std::string& text) {
  // A field named twice makes the text invalid; the parser keeps only the last, so count here.
  std::array<int, FIELDS.size()> seen{};
  const auto count_fields = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        if (parsed == FIELDS[i].first) ++seen[i];
      }
    }
    return true;
  };
  const auto doc = nlohmann::json::parse(text, count_fields, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_object()) {
    for (int n : seen) {
      if (n != 1) return std::nullopt;
    }
  } else if (!doc.is_array()) {
    return std::nullopt;
  }
  auto config = llm_provider_from_argument(doc);
  if (auto* record = std::get_if<LlmProviderConfig>(&config)) return *record;
  return std::nullopt;
}

LlmProviderConfig read_llm_provider_config() {
  auto path = llm_provider_path();
  if (!path) return default_llm_provider_config();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return default_llm_provider_config();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return default_llm_provider_config();
  return parse_llm_provider_text(text).value_or(default_llm_provider_config());
}

bool write_llm_provider_file(const fs::path& path, const LlmProviderConfig& config) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const std::string text = serialize_llm_provider_config(config);
  const fs::path temp = path.parent_path() / (path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // An older temporary file of this pid may have been created with other bits.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool write_llm_provider_config(const LlmProviderConfig& config) {
  auto path = llm_provider_path();
  if (!path) return false;
  return write_llm_provider_file(*path, config);
}

}  // namespace mnera::shell
