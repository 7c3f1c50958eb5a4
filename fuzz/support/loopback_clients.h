// Clients of a server on a loopback port, as a fuzz input has them: each sends its bytes on a
// connection of its own (all open at the same time, connected in order) while it reads and
// discards what the server answers, closes its sending side once its bytes are out, and waits
// for the server to close the connection. A server that never does is a stall the fuzzer
// reports.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace mnera::fuzz {

void send_on_connections(std::uint16_t port, const std::vector<std::string_view>& connections);

}  // namespace mnera::fuzz
