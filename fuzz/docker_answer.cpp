// The Docker daemon's answers, as raw HTTP on the Unix socket that DOCKER_HOST names, through the
// transport, the Docker client and the stack routes of the engine's application (container lists,
// inspect data, framed and TTY logs, statistics samples, error answers). The input's first byte
// picks the route; the rest is the daemon's answers, one per connection, split at
// PART_SEPARATOR (the last one repeated). An unhandled error (a bare 500) is a finding.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "support/canned_server.h"
#include "support/engine_app.h"
#include "support/fuzz_support.h"

namespace {

mnera::fuzz::CannedServer& docker_daemon() {
  static mnera::fuzz::CannedServer* daemon = [] {
    mnera::fuzz::isolate_environment();  // names the socket in DOCKER_HOST
    return new mnera::fuzz::CannedServer((mnera::fuzz::scratch_folder() / "no-docker.sock").string());
  }();
  return *daemon;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const ROUTES[][2] = {
      {"GET", "/api/v1/stack/status"},
      {"GET", "/api/v1/stack/resources"},
      {"GET", "/api/v1/stack/logs/mnera-engine"},
      {"GET", "/api/v1/stack/logs/mnera-engine?lines=5"},
      {"POST", "/api/v1/stack/start"},
      {"POST", "/api/v1/stack/stop"},
      {"POST", "/api/v1/stack/restart/mnera-engine"},
  };
  auto& daemon = docker_daemon();
  auto& engine = mnera::fuzz::engine_app();
  auto answers = mnera::fuzz::split_parts(mnera::fuzz::text_of(data + 1, size - 1));
  daemon.set_answers({answers.begin(), answers.end()});
  const auto& route = ROUTES[data[0] % std::size(ROUTES)];
  mnera::Request request;
  request.method = route[0];
  request.set_target(route[1]);
  request.headers.set("host", "127.0.0.1");
  mnera::fuzz::run_to_end(engine.io, engine.app->handle(std::move(request)));
  return 0;
}
