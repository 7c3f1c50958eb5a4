#include "docker_view/shell_docker.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "docker/docker_client.h"
#include "docker/docker_transport.h"
#include "docker_view/docker_rows.h"

namespace mnera::shell {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(120);
constexpr const char* API_PREFIX = "/v1.45";

// The connection of one command: a transport bound to the socket, made anew by every command.
struct DockerStack {
  DockerTransport transport;
  std::string project;
};

// The connection step: the socket must exist (links followed); nothing is sent yet.
std::variant<std::unique_ptr<DockerStack>, std::string> connect_docker(const std::string& socket_path) {
  std::error_code ec;
  if (!std::filesystem::exists(socket_path, ec) || ec)
    return "Failed to connect to Docker: Socket not found: " + socket_path;
  DockerTransportOptions options;
  options.timeout = REQUEST_TIMEOUT;
  options.api_prefix = API_PREFIX;
  return std::make_unique<DockerStack>(DockerStack{DockerTransport(socket_path, options), COMPOSE_PROJECT});
}

// One GET whose error statuses become DockerApiError.
DockerHttpResponse get(const DockerStack& stack, const std::string& target) {
  auto response = stack.transport.request("GET", target);
  if (response.status >= 400) throw DockerApiError(response.status, docker_error_message(response));
  return response;
}

// The stack's container summaries in the daemon's order; stopped ones too when `all`.
json list_stack_containers(const DockerStack& stack, bool all) {
  const json filters = {{"label", {std::string(COMPOSE_PROJECT_LABEL) + "=" + stack.project}}};
  const auto response = get(stack, std::string("/containers/json?all=") + (all ? "true" : "false") +
                                       "&size=false&filters=" + docker_path_segment(filters.dump()));
  auto body = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_array()) throw std::runtime_error("the container list is not a JSON list");
  return body;
}

}  // namespace

DockerView::DockerView(std::string socket_path) : socket_path_(std::move(socket_path)) {}

std::string DockerView::socket_path_of(std::string address) {
  for (const std::string scheme : {"unix://", "npipe://"})
    while (address.rfind(scheme, 0) == 0) address.erase(0, scheme.size());
  return address;
}

CommandAnswer DockerView::status() const {
  auto connected = connect_docker(socket_path_);
  if (auto* message = std::get_if<std::string>(&connected)) return CommandAnswer::failure(*message);
  const auto& stack = *std::get<std::unique_ptr<DockerStack>>(connected);
  try {
    ordered_json rows = ordered_json::array();
    for (const auto& summary : list_stack_containers(stack, true)) rows.push_back(container_status_row(summary));
    return CommandAnswer::success(std::move(rows));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(std::string("Failed to list containers: ") + e.what());
  }
}

CommandAnswer DockerView::logs(const std::string& service, std::uint32_t lines) const {
  auto connected = connect_docker(socket_path_);
  if (auto* message = std::get_if<std::string>(&connected)) return CommandAnswer::failure(*message);
  const auto& stack = *std::get<std::unique_ptr<DockerStack>>(connected);
  const std::string container = stack.project + "-" + service + "-1";
  try {
    const auto response = get(
        stack, "/containers/" + docker_path_segment(container) +
                   "/logs?follow=false&stdout=true&stderr=true&since=0&timestamps=false&tail=" + std::to_string(lines));
    return CommandAnswer::success(log_text(response.body, response.content_type));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(std::string("Log read error: ") + e.what());
  }
}

CommandAnswer DockerView::resource_usage() const {
  auto connected = connect_docker(socket_path_);
  if (auto* message = std::get_if<std::string>(&connected)) return CommandAnswer::failure(*message);
  const auto& stack = *std::get<std::unique_ptr<DockerStack>>(connected);
  json summaries;
  try {
    summaries = list_stack_containers(stack, false);
  } catch (const std::exception& e) {
    return CommandAnswer::failure(std::string("Failed to list containers: ") + e.what());
  }
  ordered_json rows = ordered_json::array();
  for (const auto& summary : summaries) {
    // A container whose sample cannot be had is left out; the others still count.
    try {
      const auto id = summary.is_object() ? summary.value("Id", json("")) : json("");
      const std::string name = container_display_name(summary);
      const auto response =
          get(stack, "/containers/" + docker_path_segment(id.is_string() ? id.get<std::string>() : "") +
                         "/stats?stream=false&one-shot=true");
      if (auto row = container_usage_row(name, first_stats_sample(response.body))) rows.push_back(std::move(*row));
    } catch (const std::exception&) {
    }
  }
  return CommandAnswer::success(std::move(rows));
}

CommandAnswer docker_get_status() { return DockerView(DockerView::socket_path_of(DOCKER_SOCKET_ADDRESS)).status(); }

CommandAnswer docker_stack_control_refused() {
  return CommandAnswer::failure("Docker stack is not available in production builds");
}

CommandAnswer docker_get_logs(const std::string& service, std::uint32_t lines) {
  return DockerView(DockerView::socket_path_of(DOCKER_SOCKET_ADDRESS)).logs(service, lines);
}

CommandAnswer docker_get_resource_usage() {
  return DockerView(DockerView::socket_path_of(DOCKER_SOCKET_ADDRESS)).resource_usage();
}

}  // namespace mnera::shell
