// The whole life of the engine process: start-up in a fixed order, serving, shutdown.
#pragma once
#include <cstdint>
#include <string>

namespace mnera {

struct EngineOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9090;  // 0 binds any free port
};

// The whole life of the engine process: start-up, serving until SIGTERM or SIGINT, shutdown.
// Returns the exit code. Prints "Listening on http://HOST:PORT" once it accepts connections.
int run_engine(const EngineOptions& options);

}  // namespace mnera
