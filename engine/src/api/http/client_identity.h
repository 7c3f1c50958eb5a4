// Who a request comes from, for the shares that belong to a client as well as to a request: the
// budget of bytes in flight, the live-event sessions and the import queue.
#pragma once
#include <string>
#include <string_view>

#include "api/http/http_types.h"

namespace mnera {

// The client of a request: its agent identity (`x-agent-id`) where given, else the peer's address
// without its port ("agent:<id>" or "peer:<address>"; "peer:" alone in-process). The engine has
// one API key for every caller, so the key tells no client from another. An identity is cut to
// CLIENT_ID_MAX_BYTES.
std::string client_of(const Request& request);
// The same from the parts the server has before a Request is made.
std::string client_of(std::string_view agent_id, std::string_view remote);

inline constexpr std::size_t CLIENT_ID_MAX_BYTES = 128;

}  // namespace mnera
