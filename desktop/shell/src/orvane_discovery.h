// Finding the assistant engine on its fixed local address: whether something answers, whether it
// is the assistant engine, and whether its protocol is one this shell speaks.
#pragma once
#include <nlohmann/json.hpp>

namespace mnera::shell {

// `discover_orvane_engine`: the record with available, compatible, version, protocol, reason and
// foreign_engine. Never fails; waits at most a short, bounded time.
nlohmann::ordered_json discover_orvane_engine();

}  // namespace mnera::shell
