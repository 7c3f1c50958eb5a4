// A small Docker Engine API client over DockerTransport: the calls the stack routes need, with
// the daemon's error answers turned into exceptions. Blocking, like its transport.
#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "docker/docker_transport.h"

namespace mnera {

inline constexpr std::string_view DEFAULT_DOCKER_SOCKET = "/var/run/docker.sock";

// The Docker facility cannot be used at all (unsupported DOCKER_HOST).
class DockerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The daemon answered an error status: "Docker responded with status code {status}: {message}".
class DockerApiError : public std::runtime_error {
 public:
  DockerApiError(int status, const std::string& message);
  int status() const { return status_; }

 private:
  int status_;
};

struct DockerLogOptions {
  bool stdout_stream = true;
  bool stderr_stream = true;
  bool timestamps = false;
  std::int64_t tail = 100;
  bool tty = false;  // the container has a TTY: its log is plain bytes, not frames
};

class DockerClient {
 public:
  explicit DockerClient(std::shared_ptr<const DockerTransport> transport);

  // The daemon named by DOCKER_HOST: "unix://<path>", or the default socket when it is unset or
  // blank. Throws DockerUnavailable for any other form. Connects nothing.
  static DockerClient from_environment(const EnvironMap& environ_map = process_environ());

  // GET /_ping; throws when the daemon cannot be reached or answers an error.
  void ping() const;
  // Container summaries carrying `label` ("key=value"), in the daemon's order; stopped ones too
  // when `all`.
  nlohmann::json list_containers(bool all, std::string_view label) const;
  // The inspect data of a container (by id or name) or of an image.
  nlohmann::json inspect_container(std::string_view id_or_name) const;
  nlohmann::json inspect_image(std::string_view id_or_name) const;
  void start_container(std::string_view id) const;
  void unpause_container(std::string_view id) const;
  // Stop and restart give the container `timeout_seconds` before it is killed.
  void stop_container(std::string_view id, int timeout_seconds) const;
  void restart_container(std::string_view id, int timeout_seconds) const;
  // The log tail, frames joined and decoded as UTF-8 (invalid sequences become U+FFFD).
  std::string container_logs(std::string_view id, const DockerLogOptions& options) const;
  // One statistics sample, not a stream.
  nlohmann::json container_stats(std::string_view id) const;

  const DockerTransport& transport() const { return *transport_; }

 private:
  DockerHttpResponse call(std::string_view method, const std::string& target) const;
  nlohmann::json call_json(std::string_view method, const std::string& target) const;

  std::shared_ptr<const DockerTransport> transport_;
};

// A request path segment: every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string docker_path_segment(std::string_view text);
// The daemon's error text in an error answer: the JSON member "message", else the trimmed body.
std::string docker_error_message(const DockerHttpResponse& response);
// The payloads of a log stream in arrival order: each frame's payload (8-byte headers removed),
// or the whole bytes when `tty`.
std::vector<std::string_view> log_stream_payloads(std::string_view bytes, bool tty);
// The payloads of a log stream joined: 8-byte frame headers are removed unless `tty`.
std::string join_log_stream(std::string_view bytes, bool tty);

}  // namespace mnera
