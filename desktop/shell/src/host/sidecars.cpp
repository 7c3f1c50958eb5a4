#include "host/sidecars.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/app_config.h"
#include "app/shell_log.h"
#include "common/text.h"
#include "host/halvorn_paths.h"

namespace mnera::shell {
namespace {

namespace fs = std::filesystem;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return {};
  return value;
}

// Writes a side file into `folder` (created first); a failure is logged as `what`, the family
// folder and the error.
void publish(const fs::path& folder, const std::string& name, const std::string& bytes, const std::string& what,
             const fs::path& family) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) ec = write_atomic(folder / name, bytes);
  if (ec) log_line(what + " " + path_text(family) + ": " + ec.message());
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  long long nanos = (since_epoch - secs).count();
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buffer;
  if (nanos != 0) {
    char fraction[24];
    if (nanos % 1000000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", nanos / 1000);
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", nanos);
    }
    out += fraction;
  }
  return out + "+00:00";
}

std::string install_record_json(const std::optional<fs::path>& exe, const std::optional<fs::path>& node,
                                const fs::path& resource_dir, const std::string& updated_at) {
  nlohmann::json record = nlohmann::json::object();  // std::map: members in byte order
  record["app"] = "mnera";
  record["exe"] = exe ? nlohmann::json(path_text(strip_verbatim_prefix(*exe))) : nlohmann::json(nullptr);
  record["node"] = node ? nlohmann::json(path_text(*node)) : nlohmann::json(nullptr);
  record["resourceDir"] = path_text(strip_verbatim_prefix(resource_dir));
  record["updatedAt"] = updated_at;
  record["version"] = APP_VERSION;
  return record.dump(2);
}

std::string endpoint_json(const fs::path& data_root, long pid, const std::string& started_at) {
  nlohmann::json endpoint = nlohmann::json::object();
  endpoint["baseUrl"] = ENGINE_BASE_URL;
  endpoint["dataRoot"] = path_text(data_root);
  endpoint["mcpUrl"] = MCP_URL;
  endpoint["pid"] = pid;
  endpoint["startedAt"] = started_at;
  return endpoint.dump();
}

std::string tollvex_endpoint_file() {
  if (!strip(env_or_empty("TOLLVEX_BASE_URL")).empty()) return "";
  if (auto family = halvorn_data_dir()) return path_text(*family / "tollvex-endpoint.json");
  return "";
}

ChildSpec engine_spec(const fs::path& sidecars_dir, const fs::path& data_root) {
  const std::string tollvex_base_url = env_or_empty("TOLLVEX_BASE_URL");
  const std::string tollvex_endpoint_file = mnera::shell::tollvex_endpoint_file();
  return ChildSpec{
      .program = path_text(sidecars_dir / "mnera-engine"),
      .args = {std::to_string(ENGINE_PORT)},
      .env = {{"MNERA_BACKEND", "embedded"},
              {"MNERA_DATA_DIR", path_text(data_root)},
              {"HALVORN_DB_BACKUPS", path_text(data_root / "backups" / "auto")},
              {"TOLLVEX_BASE_URL", tollvex_base_url},
              {"TOLLVEX_ENDPOINT_FILE", tollvex_endpoint_file},
              {"MNERA_ENGINE_PORT", std::to_string(ENGINE_PORT)},
              {"MNERA_PARENT_PID", std::to_string(::getpid())},
              {"HALVORN_MODE", "installed"}},
  };
}

ChildSpec mcp_server_spec(const fs::path& sidecars_dir) {
  return ChildSpec{
      .program = "node",
      .args = {path_text(sidecars_dir / "mcp-server" / "index.mjs")},
      .env = {{"MNERA_BACKEND", "embedded"},
              {"MNERA_ENGINE_URL", ENGINE_BASE_URL},
              {"MCP_PORT", std::to_string(MCP_PORT)},
              {"MNERA_PARENT_PID", std::to_string(::getpid())},
              {"HALVORN_MODE", "installed"}},
  };
}

std::variant<std::vector<std::unique_ptr<ChildProcess>>, std::string> start_embedded_sidecars() {
  auto resources = resource_dir();
  if (auto* error = std::get_if<std::string>(&resources)) return "could not resolve resource dir: " + *error;
  const fs::path resource_folder = std::get<fs::path>(resources);
  const fs::path sidecars_dir = resource_folder / "sidecars";
  const auto family = halvorn_data_dir();

  if (family) {
    std::optional<fs::path> node;
    if (const char* path_value = std::getenv("PATH")) node = find_in_path(path_value);
    publish(*family / "installs", "mnera.json",
            install_record_json(current_exe(), node, resource_folder, rfc3339_utc(std::chrono::system_clock::now())),
            "could not record install in", *family);
  }

  auto root = resolve_data_root(app_data_dir(), sidecars_dir);
  if (auto* error = std::get_if<std::string>(&root)) return *error;
  const fs::path data_root = std::get<fs::path>(root);

  auto engine = ChildProcess::spawn(engine_spec(sidecars_dir, data_root));
  if (auto* error = std::get_if<std::string>(&engine)) return "mnera-engine spawn failed: " + *error;
  auto mcp = ChildProcess::spawn(mcp_server_spec(sidecars_dir));
  if (auto* error = std::get_if<std::string>(&mcp)) {
    // The engine keeps serving unowned and ends by its parent watch once this process is gone.
    ChildProcess::release(std::move(std::get<std::unique_ptr<ChildProcess>>(engine)));
    return "mcp-server spawn failed: " + *error;
  }

  if (family) {
    publish(*family, ENDPOINT_FILE_NAME,
            endpoint_json(data_root, static_cast<long>(::getpid()), rfc3339_utc(std::chrono::system_clock::now())),
            "could not publish endpoint in", *family);
  }
  std::vector<std::unique_ptr<ChildProcess>> children;
  children.push_back(std::move(std::get<std::unique_ptr<ChildProcess>>(engine)));
  children.push_back(std::move(std::get<std::unique_ptr<ChildProcess>>(mcp)));
  return children;
}

void request_engine_checkpoint(const std::string& base_url, std::chrono::milliseconds timeout) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  const std::string url = base_url + "/api/v1/maintenance/checkpoint";
  curl_slist* headers = nullptr;
  // A keyed engine would refuse the checkpoint without the key it was started with.
  if (const char* key = std::getenv("MNERA_API_KEY"); key != nullptr && *key != '\0') {
    headers = curl_slist_append(headers, (std::string("X-Mnera-Key: ") + key).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void shutdown_sidecars(SidecarHandles& handles) {
  if (auto family = halvorn_data_dir()) {
    const fs::path endpoint = *family / ENDPOINT_FILE_NAME;
    std::ifstream in(endpoint, std::ios::binary);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto doc = nlohmann::json::parse(text, nullptr, false);
      if (!doc.is_discarded() && doc.is_object() && doc.contains("pid") && doc["pid"].is_number_unsigned() &&
          doc["pid"].get<unsigned long long>() == static_cast<unsigned long long>(::getpid())) {
        std::error_code ec;
        fs::remove(endpoint, ec);
      }
    }
  }
  std::lock_guard lock(handles.mutex);
  if (handles.children.empty()) return;
  request_engine_checkpoint(ENGINE_BASE_URL, std::chrono::seconds(5));
  std::vector<std::unique_ptr<ChildProcess>> children = std::move(handles.children);
  handles.children.clear();
  for (auto& child : children) child->kill_and_reap();
}

}  // namespace mnera::shell
