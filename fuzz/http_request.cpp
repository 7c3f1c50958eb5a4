// Bytes that clients send to the engine's real HTTP server on a loopback port, through its whole
// application on a fresh embedded store (see LiveEngine): each part of the input (up to four,
// separated by PART_SEPARATOR) is what one connection sends, requests in a row, and the
// connections are open at the same time. So the server's own reading is fuzzed (the head limit,
// the Host check, keep-alive and pipelining, `Expect: 100-continue`, chunked bodies, each route's
// body limit, the byte budget, the WebSocket handshake checks at /ws and the bound on
// live-event sessions, the bound on connections), then the routes and the writing of their
// answers. The bounds are set low (three connections, two live-event sessions, a budget of
// 1 MiB) so that inputs reach them. A server that never closes a connection after its client
// closed its sending side is a stall the fuzzer reports (see send_on_connections), an error that
// escapes a route to a bare 500 a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/fuzz_support.h"
#include "support/live_engine.h"
#include "support/loopback_clients.h"

namespace {

constexpr std::size_t MAX_CONNECTIONS = 4;
constexpr std::uint64_t BUDGET_BYTES = 1u << 20;

mnera::ServerOptions server_options() {
  mnera::ServerOptions options;
  options.max_connections = 3;
  options.max_live_sessions = 2;
  options.stop_grace = std::chrono::milliseconds(1000);
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = mnera::fuzz::split_parts(mnera::fuzz::text_of(data, size));
  if (parts.size() > MAX_CONNECTIONS) parts.resize(MAX_CONNECTIONS);
  mnera::fuzz::LiveEngine engine(server_options(), BUDGET_BYTES);
  mnera::fuzz::send_on_connections(engine.port(), parts);
  return 0;
}
