// The engine and MCP-server children of embedded mode: how they are started (program, argument,
// environment), what the shell records about itself in the family folder (install record and
// mnera-endpoint.json), and the exit hook that checkpoints the engine and stops them.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/child_process.h"

namespace mnera::shell {

inline constexpr int ENGINE_PORT = 9090;
inline constexpr int MCP_PORT = 3100;
inline constexpr const char* ENGINE_BASE_URL = "http://127.0.0.1:9090";
inline constexpr const char* MCP_URL = "http://127.0.0.1:3100/mcp";
inline constexpr const char* ENDPOINT_FILE_NAME = "mnera-endpoint.json";

// The running children, engine first then the MCP server. Filled by the set-up step and emptied
// by the exit hook, both on the main thread.
struct SidecarHandles {
  std::mutex mutex;
  std::vector<std::unique_ptr<ChildProcess>> children;  // guarded by mutex
};

// Current UTC time in RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits (as few as exact).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The install record's bytes: pretty JSON (two-space indent), members in byte order.
std::string install_record_json(const std::optional<std::filesystem::path>& exe,
                                const std::optional<std::filesystem::path>& node,
                                const std::filesystem::path& resource_dir, const std::string& updated_at);
// The endpoint file's bytes: compact JSON, members in byte order.
std::string endpoint_json(const std::filesystem::path& data_root, long pid, const std::string& started_at);

// Where the engine child finds the local-model service when TOLLVEX_BASE_URL does not name it
// (blank after trimming): the family folder's tollvex-endpoint.json, which the service publishes.
// Empty when TOLLVEX_BASE_URL names the service, or when there is no family folder.
std::string tollvex_endpoint_file();

// The engine child's program, argument and added environment for this data root.
ChildSpec engine_spec(const std::filesystem::path& sidecars_dir, const std::filesystem::path& data_root);
// The MCP-server child's program, argument and added environment.
ChildSpec mcp_server_spec(const std::filesystem::path& sidecars_dir);

// Records the install, resolves the data root, starts the engine then the MCP server and publishes
// the endpoint file. Answers both handles (engine first) or the message of the failed step.
std::variant<std::vector<std::unique_ptr<ChildProcess>>, std::string> start_embedded_sidecars();

// The exit hook: removes the endpoint file when it names this process, then, when there are
// children, asks the engine for a checkpoint (5 s at most) and kills and reaps each child.
void shutdown_sidecars(SidecarHandles& handles);

// POST <base>/api/v1/maintenance/checkpoint with an empty body, the API key when MNERA_API_KEY is
// set, no proxy, within `timeout`. Failures are ignored.
void request_engine_checkpoint(const std::string& base_url, std::chrono::milliseconds timeout);

}  // namespace mnera::shell
