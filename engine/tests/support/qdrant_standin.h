// The Qdrant stand-in (build/bin/mnera-qdrant-standin) as a test fixture: started on a free
// loopback port (with its test controls unless asked otherwise), stopped at destruction.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace mnera::test {

class QdrantStandin {
 public:
  // Starts the stand-in and waits (bounded) until it listens; throws when it does not come up.
  // Without `control` it keeps no request log, as a benchmark's long run needs.
  explicit QdrantStandin(bool control = true);
  ~QdrantStandin();
  QdrantStandin(const QdrantStandin&) = delete;

  // SIGTERM and wait (its points are gone). Safe when already stopped.
  void stop();
  // Starts a fresh, empty stand-in after stop(), on a new port.
  void start();

  const std::string& base_url() const { return base_url_; }

  // Test controls (see tools/qdrant_standin/README.md); each is one blocking request.
  // `spec`: {"route", "status", "error", "count", "drop"}, or a list of them.
  void inject(const nlohmann::json& spec);
  // Every API request so far, oldest first: {"method", "path", "route", "body", "status"}.
  nlohmann::json requests();
  // Only the requests of that route.
  std::vector<nlohmann::json> requests_of(const std::string& route);
  // Forgets injections and the request log (the points stay).
  void reset();
  // One raw API request; the parsed answer body.
  nlohmann::json api(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

 private:
  bool control_;
  std::optional<Process> process_;
  std::string base_url_;
};

}  // namespace mnera::test
