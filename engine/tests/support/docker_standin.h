// A Docker Engine API stand-in for tests: an HTTP server on a temporary Unix socket with canned
// containers and images, framed or TTY logs, statistics samples, the daemon's 404 answers
// ({"message": ...}) and a log of the requests it served. Start, stop, restart and unpause change
// the container's state as a daemon would. Runs on a thread of its own until destroyed.
#pragma once
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace mnera::test {

struct StandinContainer {
  std::string id;    // 64 hexadecimal digits
  std::string name;  // without the leading "/"
  std::map<std::string, std::string> labels;
  std::string state = "running";  // running, exited, created or paused
  std::string health;             // empty: no health check
  std::string image_id;           // "sha256:..."
  bool tty = false;
  // Log output in order: (1 standard output or 2 standard error, bytes). Sent as frames, or
  // plain bytes for a TTY container.
  std::vector<std::pair<int, std::string>> log;
  // The statistics sample; nullopt makes the statistics request fail with 500.
  std::optional<nlohmann::json> stats;
};

struct StandinImage {
  std::string id;  // "sha256:..."
  std::vector<std::string> tags;
};

class DockerStandin {
 public:
  DockerStandin();
  ~DockerStandin();
  DockerStandin(const DockerStandin&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // The DOCKER_HOST value that names this stand-in.
  std::string docker_host() const { return "unix://" + socket_path_; }

  void add_container(StandinContainer container);
  void add_image(StandinImage image);
  // The container of that id or name as it is now.
  std::optional<StandinContainer> container(const std::string& id_or_name) const;
  // "METHOD target" of every request served, in order.
  std::vector<std::string> requests() const;

  struct State;

 private:
  TempDir dir_;
  std::string socket_path_;
  std::shared_ptr<State> state_;
};

}  // namespace mnera::test
