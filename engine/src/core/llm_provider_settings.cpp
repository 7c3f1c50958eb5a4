#include "core/llm_provider_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/ids.h"
#include "common/json_input.h"
#include "common/json_text.h"
#include "core/config.h"

namespace mnera {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

nlohmann::ordered_json default_llm_provider_settings() {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  settings["provider"] = "ollama";
  settings["ollama_url"] = "http://127.0.0.1:11434";
  settings["lm_studio_url"] = "http://127.0.0.1:1234";
  settings["openai_api_key"] = "";
  settings["anthropic_api_key"] = "";
  return settings;
}

std::string llm_provider_settings_path() {
  return (fs::path(expand_user("~")) / ".config" / "agent-mnera" / "llm-provider.json").string();
}

nlohmann::ordered_json read_llm_provider_settings(const std::string& path) {
  auto settings = default_llm_provider_settings();
  std::ifstream in(path, std::ios::binary);
  if (!in) return settings;
  std::ostringstream text;
  text << in.rdbuf();
  auto file = parse_json_input_or_discarded(text.str());
  if (!file.is_object()) return settings;
  for (const auto& [key, value] : file.items()) settings[key] = value;
  return settings;
}

void write_llm_provider_settings(const nlohmann::ordered_json& settings, const std::string& path) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  const auto defaults = default_llm_provider_settings();
  for (const auto& [key, fallback] : defaults.items()) record[key] = settings.contains(key) ? settings[key] : fallback;
  const std::string text = json_text(record);

  const fs::path target(path);
  fs::create_directories(target.parent_path());
  const std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + uuid4()))
          .string();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("Cannot create " + temp);
  try {
    if (::fchmod(fd, 0600) != 0) throw_errno("Cannot restrict " + temp);
    write_all(fd, text, temp);
    if (::fsync(fd) != 0) throw_errno("Cannot flush " + temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), "Cannot write " + temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), "Cannot replace " + path);
  }
}

}  // namespace mnera
