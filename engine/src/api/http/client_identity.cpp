#include "api/http/client_identity.h"

#include "common/text.h"

namespace mnera {

std::string client_of(std::string_view agent_id, std::string_view remote) {
  agent_id = trim_blanks(agent_id);
  if (!agent_id.empty()) return "agent:" + std::string(agent_id.substr(0, CLIENT_ID_MAX_BYTES));
  // "address:port", the address of IPv6 peers holding colons of its own.
  auto colon = remote.rfind(':');
  return "peer:" + std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

std::string client_of(const Request& request) {
  return client_of(request.header("x-agent-id").value_or(""), request.remote);
}

}  // namespace mnera
