// mnera-engine [PORT]: the memory engine's HTTP and WebSocket service.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/engine_version.h"
#include "runtime/lifespan.h"

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A port written in digits, 0 to 65535; nullopt for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size() - 1));
  if (text.size() > 5) return std::nullopt;
  const unsigned long port = std::stoul(std::string(text));
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

constexpr const char* ACCEPTED =
    "Usage: mnera-engine [PORT]\n"
    "       mnera-engine --help | --version\n";

constexpr const char* DETAILS =
    "\n"
    "Serves the memory engine's REST API and WebSocket on 127.0.0.1 until SIGTERM or SIGINT.\n"
    "\n"
    "  PORT        the port, a whole number from 0 to 65535 (0: any free port); without it\n"
    "              MNERA_ENGINE_PORT, else 9090\n"
    "  --help, -h  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Environment (also read from .env in the working folder and mnera.env in the data folder;\n"
    "the environment wins):\n"
    "  MNERA_ENGINE_PORT      the port when no PORT is given (0: any free port)\n"
    "  MNERA_ENGINE_HOST      the address to bind instead of 127.0.0.1\n"
    "  MNERA_BACKEND          \"embedded\" (default here: SQLite and sqlite-vec) or another value for\n"
    "                         the server backend (PostgreSQL, Qdrant, Redis, NATS)\n"
    "  MNERA_DATA_DIR         the data folder; default .mnera-data in the working folder (make run\n"
    "                         sets ~/.mnera-data, the desktop app a folder of its own)\n"
    "  TOLLVEX_BASE_URL       the local-model service's address, or\n"
    "  TOLLVEX_ENDPOINT_FILE  the file in which that service publishes its address\n"
    "  MNERA_API_KEY          a key that every request must carry in the header X-Mnera-Key\n";

}  // namespace

// glibc gives a thread's heap back to the system whenever more than 128 KiB at its top is free,
// and SQLite's worker frees and reallocates about that much on every commit: each round trip is a
// madvise, a TLB flush on every core the engine runs on, and page faults on the next write. Up to
// this much free memory stays at the top of each heap.
constexpr int HEAP_TRIM_THRESHOLD = 4 << 20;
// Blocks from this size up are mapped for themselves. Smaller ones (the 3 MiB vector chunks read
// while the vectors load) come from the heap, as glibc's own adaptive threshold would have it
// once such a block has been freed; setting the trim threshold stops that adaptation.
constexpr int MMAP_THRESHOLD = 32 << 20;

// Refuses the command line: says why and what is accepted, on standard error, with status 2.
int refuse(const std::string& why) {
  std::fprintf(stderr, "mnera-engine: %s\n%sRun 'mnera-engine --help' for the environment it reads.\n", why.c_str(),
               ACCEPTED);
  return 2;
}

int main(int argc, char** argv) {
  // Asked what it is, the program answers and ends without starting anything.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s%s", ACCEPTED, DETAILS);
      return 0;
    }
    if (arg == "--version") {
      std::printf("mnera-engine %s\n", mnera::ENGINE_VERSION);
      return 0;
    }
  }
  // Anything else but one port is refused before anything is created or bound.
  std::optional<std::uint16_t> port;
  if (argc > 2) return refuse(std::string("unexpected argument '") + argv[2] + "'");
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (!all_digits(arg)) return refuse(std::string("unknown argument '") + argv[1] + "'");
    port = parse_port(arg);
    if (!port)
      return refuse(std::string("the port argument must be a whole number from 0 to 65535, got '") + argv[1] + "'");
  }
  // Fixed thresholds, set before any thread exists (setting one also stops glibc moving them).
  ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  ::mallopt(M_TRIM_THRESHOLD, HEAP_TRIM_THRESHOLD);
  // Logs go to standard error; standard output carries only the "Listening on" line.
  spdlog::set_default_logger(spdlog::stderr_color_mt("mnera-engine"));
  spdlog::set_pattern("%Y-%m-%d %H:%M:%S,%e %^%l%$ %v");
  spdlog::set_level(spdlog::level::info);

  if (!port) {
    const char* env = std::getenv("MNERA_ENGINE_PORT");
    std::string text = env ? env : "9090";
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    port = parse_port(text);
    if (!port) {
      spdlog::critical("MNERA_ENGINE_PORT must be a whole number from 0 to 65535, got '{}'", env ? env : "");
      return 2;
    }
  }
  mnera::EngineOptions options;
  options.port = *port;
  const char* host = std::getenv("MNERA_ENGINE_HOST");
  if (host && *host) options.host = host;
  // The process environment outranks env files, so a backend named only in a file has no effect.
  if (!std::getenv("MNERA_BACKEND")) ::setenv("MNERA_BACKEND", "embedded", 1);
  return mnera::run_engine(options);
}
