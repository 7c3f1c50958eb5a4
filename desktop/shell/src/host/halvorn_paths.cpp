#include "host/halvorn_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "core/config.h"

namespace mnera::shell {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An XDG base variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_base(const char* variable, const char* fallback_under_home) {
  if (auto value = env_value(variable); value && !value->empty() && value->front() == '/') {
    return fs::path(*value);
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / fallback_under_home;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// The whole content of a file, or the system's reason why it cannot be read.
std::error_code read_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (auto home = env_value("HOME"); home && !home->empty()) return fs::path(*home);
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> halvorn_data_dir() {
  auto base = data_home();
  if (!base) return std::nullopt;
  return *base / "Halvorn";
}

std::optional<fs::path> config_dir() {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / "agent-mnera";
}

std::optional<fs::path> app_data_dir() {
  auto base = data_home();
  if (!base) return std::nullopt;
  return *base / APP_IDENTIFIER;
}

std::optional<fs::path> runtime_mode_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "runtime-mode";
}

std::optional<fs::path> llm_provider_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "llm-provider.json";
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::variant<fs::path, std::string> resource_dir() {
  auto exe = current_exe();
  if (!exe) return std::string("the path of the running program is unknown");
  return exe->parent_path().parent_path() / "lib" / "agent-mnera";
}

std::optional<fs::path> find_in_path(std::string_view path_value) {
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path_value.find(':', start);
    const std::string_view piece =
        path_value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const fs::path candidate = piece.empty() ? fs::path("node") : fs::path(std::string(piece)) / "node";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string text = repair_utf8(path.native());
  static constexpr std::string_view unc = "\\\\?\\UNC\\";
  static constexpr std::string_view verbatim = "\\\\?\\";
  if (text.starts_with(unc)) return fs::path("\\\\" + text.substr(unc.size()));
  if (text.starts_with(verbatim)) return fs::path(text.substr(verbatim.size()));
  return path;
}

std::error_code write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path temp = target;
  temp.replace_extension("tmp-" + std::to_string(::getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return std::error_code(errno ? errno : EIO, std::generic_category());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::error_code(errno ? errno : EIO, std::generic_category());
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  return ec;
}

std::string path_text(const fs::path& path) { return repair_utf8(path.native()); }

std::string expand_home(const std::string& path) { return expand_user(path); }

std::variant<fs::path, std::string> resolve_data_root(const std::optional<fs::path>& app_data,
                                                      const fs::path& sidecars_dir) {
  std::optional<fs::path> root;
  if (auto value = env_value("MNERA_DATA_DIR"); value && is_valid_utf8(*value) && !strip(*value).empty()) {
    root = fs::path(expand_home(*value));
  } else if (auto family = halvorn_data_dir()) {
    const fs::path pointer = *family / "data-root.json";
    const std::string shown = path_text(pointer);
    std::string text;
    if (std::error_code read_error = read_file(pointer, text); read_error == std::errc::no_such_file_or_directory) {
      // no pointer file: the default location
    } else if (read_error) {
      return "cannot read " + shown + ": " + read_error.message();
    } else {
      if (!is_valid_utf8(text)) return "cannot read " + shown + ": stream did not contain valid UTF-8";
      const auto doc = nlohmann::json::parse(text, nullptr, false);
      const std::string no_root = shown + " has no valid \"root\"";
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("root") || !doc["root"].is_string()) return no_root;
      const std::string given = strip(doc["root"].get<std::string>());
      if (given.empty()) return no_root;
      std::error_code ec;
      if (!fs::is_directory(given, ec)) {
        return "data location " + given + " is not available (is the drive connected?). Reconnect it, or remove " +
               shown + " to use the default location.";
      }
      root = fs::path(given) / "mnera";
    }
  }
  if (!root) root = app_data ? *app_data / "data" : sidecars_dir / "data";
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return "cannot create data dir " + path_text(*root) + ": " + error_text(ec);
  return *root;
}

}  // namespace mnera::shell
