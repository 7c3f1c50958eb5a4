#include "docker/docker_client.h"

#include <algorithm>
#include <cctype>

#include "common/json_input.h"
#include "common/text.h"

namespace mnera {

namespace {

using json = nlohmann::json;

}  // namespace

std::string docker_error_message(const DockerHttpResponse& response) {
  auto body = parse_json_input_or_discarded<json>(response.body);
  if (body.is_object() && body.contains("message") && body["message"].is_string())
    return body["message"].get<std::string>();
  return strip(response.body);
}

DockerApiError::DockerApiError(int status, const std::string& message)
    : std::runtime_error("Docker responded with status code " + std::to_string(status) + ": " + message),
      status_(status) {}

std::string docker_path_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::vector<std::string_view> log_stream_payloads(std::string_view bytes, bool tty) {
  if (tty) return bytes.empty() ? std::vector<std::string_view>{} : std::vector<std::string_view>{bytes};
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const std::size_t length = (std::size_t{header[4]} << 24) | (std::size_t{header[5]} << 16) |
                               (std::size_t{header[6]} << 8) | std::size_t{header[7]};
    pos += 8;
    const std::size_t take = std::min(length, bytes.size() - pos);
    out.push_back(bytes.substr(pos, take));
    pos += take;
  }
  return out;
}

std::string join_log_stream(std::string_view bytes, bool tty) {
  std::string out;
  for (auto payload : log_stream_payloads(bytes, tty)) out.append(payload);
  return out;
}

DockerClient::DockerClient(std::shared_ptr<const DockerTransport> transport) : transport_(std::move(transport)) {}

DockerClient DockerClient::from_environment(const EnvironMap& environ_map) {
  std::string socket(DEFAULT_DOCKER_SOCKET);
  if (auto it = environ_map.find("DOCKER_HOST"); it != environ_map.end() && !strip(it->second).empty()) {
    const std::string host = strip(it->second);
    constexpr std::string_view scheme = "unix://";
    if (host.rfind(scheme, 0) != 0 || host.size() == scheme.size())
      throw DockerUnavailable("DOCKER_HOST " + host + " is not supported; only unix://<socket path> is");
    socket = host.substr(scheme.size());
  }
  return DockerClient(std::make_shared<DockerTransport>(std::move(socket)));
}

DockerHttpResponse DockerClient::call(std::string_view method, const std::string& target) const {
  auto response = transport_->request(method, target);
  if (response.status >= 400) throw DockerApiError(response.status, docker_error_message(response));
  return response;
}

json DockerClient::call_json(std::string_view method, const std::string& target) const {
  auto response = call(method, target);
  auto body = parse_json_input_or_discarded<json>(response.body);
  if (body.is_discarded()) throw std::runtime_error("Docker answered " + target + " with text that is not JSON");
  return body;
}

void DockerClient::ping() const { call("GET", "/_ping"); }

json DockerClient::list_containers(bool all, std::string_view label) const {
  const json filters = {{"label", {std::string(label)}}};
  return call_json("GET", std::string("/containers/json?all=") + (all ? "1" : "0") +
                              "&filters=" + docker_path_segment(filters.dump()));
}

json DockerClient::inspect_container(std::string_view id_or_name) const {
  return call_json("GET", "/containers/" + docker_path_segment(id_or_name) + "/json");
}

json DockerClient::inspect_image(std::string_view id_or_name) const {
  return call_json("GET", "/images/" + docker_path_segment(id_or_name) + "/json");
}

void DockerClient::start_container(std::string_view id) const {
  call("POST", "/containers/" + docker_path_segment(id) + "/start");
}

void DockerClient::unpause_container(std::string_view id) const {
  call("POST", "/containers/" + docker_path_segment(id) + "/unpause");
}

void DockerClient::stop_container(std::string_view id, int timeout_seconds) const {
  call("POST", "/containers/" + docker_path_segment(id) + "/stop?t=" + std::to_string(timeout_seconds));
}

void DockerClient::restart_container(std::string_view id, int timeout_seconds) const {
  call("POST", "/containers/" + docker_path_segment(id) + "/restart?t=" + std::to_string(timeout_seconds));
}

std::string DockerClient::container_logs(std::string_view id, const DockerLogOptions& options) const {
  auto flag = [](bool on) { return on ? "1" : "0"; };
  auto response = call("GET", "/containers/" + docker_path_segment(id) + "/logs?stdout=" + flag(options.stdout_stream) +
                                  "&stderr=" + flag(options.stderr_stream) + "&timestamps=" + flag(options.timestamps) +
                                  "&tail=" + std::to_string(options.tail));
  return repair_utf8(join_log_stream(response.body, options.tty));
}

json DockerClient::container_stats(std::string_view id) const {
  return call_json("GET", "/containers/" + docker_path_segment(id) + "/stats?stream=0");
}

}  // namespace mnera
