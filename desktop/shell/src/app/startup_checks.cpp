#include "app/startup_checks.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/shell_log.h"
#include "common/text.h"
#include "host/captured_run.h"
#include "host/halvorn_paths.h"
#include "host/sidecars.h"

namespace mnera::shell {
namespace {

namespace fs = std::filesystem;

constexpr int TOLLVEX_CONNECT_TIMEOUT_MS = 800;
constexpr const char* DOCKER_INSTALL_GUIDE = "https://docs.docker.com/get-docker/";

// A variable that is unset or not valid UTF-8 is absent.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// True when a TCP connection to `address` succeeds within the limit.
bool connect_with_timeout(const sockaddr* address, socklen_t length, int timeout_ms) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, address, length) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, timeout_ms) == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

// The address text resolved as "host:port"; false on any failure.
bool address_reachable(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  const bool ok = connect_with_timeout(found->ai_addr, found->ai_addrlen, TOLLVEX_CONNECT_TIMEOUT_MS);
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace

std::string find_compose_file(const std::optional<fs::path>& exe) {
  if (const char* given = std::getenv("AGENT_MNERA_COMPOSE_FILE"); given != nullptr && is_valid_utf8(given)) {
    return given;
  }
  fs::path folder = exe && exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  while (true) {
    const fs::path candidate = folder / "docker-compose.yml";
    std::error_code ec;
    if (fs::exists(candidate, ec)) return path_text(candidate);
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return "docker-compose.yml";
}

RunMode choose_run_mode() {
  if (auto value = unicode_env("AGENT_MNERA_MODE")) {
    const std::string lowered = to_lower(*value);
    if (lowered == "docker") return RunMode::docker;
    if (lowered == "embedded") return RunMode::embedded;
  }
  if (auto path = runtime_mode_path()) {
    std::ifstream in(*path, std::ios::binary);
    if (in) {
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.good() || in.eof()) {
        if (is_valid_utf8(content) && to_lower(strip(content)) == "docker") return RunMode::docker;
      }
    }
  }
  return RunMode::embedded;
}

std::string tollvex_address_text(const std::string& base_url) {
  std::string_view rest = base_url;
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.ends_with("/")) rest.remove_suffix(1);
  return std::string(rest);
}

std::optional<std::string> tollvex_check() {
  constexpr const char* PURPOSE = "Agent Mnera uses Agent Tollvex for local-model embeddings and reasoning.\n";
  constexpr const char* MEANWHILE = "Until then the app opens and reads what is stored, but stores no new memory.";
  // The service is looked for where the engine child will look: the address in TOLLVEX_BASE_URL
  // when it names one, else the address the service published in its endpoint file.
  const auto base_url = unicode_env("TOLLVEX_BASE_URL");
  if (base_url && !strip(*base_url).empty()) {
    const std::string address = tollvex_address_text(*base_url);
    if (address_reachable(address)) return std::nullopt;
    return "Agent Tollvex was not reachable at " + address + ", the address in TOLLVEX_BASE_URL.\n" + PURPOSE +
           "Start Agent Tollvex there, or start Agent Mnera without TOLLVEX_BASE_URL to find Agent Tollvex through "
           "the endpoint file it publishes.\n" +
           MEANWHILE;
  }
  const std::string file = tollvex_endpoint_file();
  if (file.empty()) {
    return std::string(
               "Agent Tollvex cannot be found: TOLLVEX_BASE_URL is not set and there is no data folder for "
               "its endpoint file.\n") +
           PURPOSE + "Set TOLLVEX_BASE_URL to its address and restart Agent Mnera.\n" + MEANWHILE;
  }
  const std::string start_it =
      "Start Agent Tollvex: the engine finds it through that file as soon as it is published, without a restart.\n";
  // The service writes a few hundred bytes; anything far larger is not its endpoint file.
  std::ifstream in(file, std::ios::binary);
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const auto published = nlohmann::json::parse(text, nullptr, false);
  std::string address;
  if (published.is_object()) {
    if (auto it = published.find("baseUrl"); it != published.end() && it->is_string()) {
      address = tollvex_address_text(strip(it->get<std::string>()));
    }
  }
  if (address.empty())
    return "Agent Tollvex is not running: no address is published in " + file + ".\n" + PURPOSE + start_it + MEANWHILE;
  if (address_reachable(address)) return std::nullopt;
  return "Agent Tollvex was not reachable at " + address + ", the address published in " + file + ".\n" + PURPOSE +
         start_it + MEANWHILE;
}

std::optional<std::string> docker_check() {
  const CapturedRun version = run_captured({"docker", "--version"});
  if (version.spawn_error != 0) {
    return std::string("Docker is not installed or not in PATH.\nPlease install Docker Desktop from ") +
           DOCKER_INSTALL_GUIDE + " and restart Agent Mnera.";
  }
  if (!exited_with_zero(version)) {
    return std::string("Docker binary found but --version returned an error. Please check your Docker installation.");
  }
  const CapturedRun info = run_captured({"docker", "info"});
  if (info.spawn_error != 0) return "Failed to query Docker daemon: " + std::string(std::strerror(info.spawn_error));
  if (!exited_with_zero(info)) {
    return "Docker is installed but the daemon is not running.\nPlease start Docker Desktop and try "
           "again.\n\nDetails: " +
           repair_utf8(info.standard_error);
  }
  return std::nullopt;
}

void report_surroundings(RunMode mode) {
  if (mode == RunMode::embedded) {
    if (auto message = tollvex_check()) log_line("Tollvex check: " + *message);
  } else if (auto message = docker_check()) {
    log_line("Docker check failed: " + *message);
  }
}

}  // namespace mnera::shell
