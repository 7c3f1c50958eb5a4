// How the engine puts its HTTP side together: the budget of bytes in flight and the server that
// shares it with the application. The engine's start-up and the fuzz target that serves the whole
// engine both build them here, so that what is fuzzed is what runs.
#pragma once
#include <cstdint>
#include <memory>

#include "api/http/application.h"
#include "api/http/http_server.h"
#include "api/routes/app_state.h"
#include "common/async.h"
#include "common/byte_budget.h"

namespace mnera {

// The part of a budget of `limit` bytes kept for small request bodies: one for every connection
// the server takes, within a quarter of the budget.
std::uint64_t small_body_reserve(std::uint64_t limit);

// A budget of bytes in flight of `limit` bytes with its small-body reserve.
std::shared_ptr<ByteBudget> make_byte_budget(std::uint64_t limit);

// The server for `app` over `state`: the application and the server share the state's byte
// budget (set beforehand, see make_byte_budget), and the server sends live events to the state's
// broadcaster.
std::unique_ptr<HttpServer> make_http_server(asio::any_io_executor executor, const std::shared_ptr<Application>& app,
                                             const AppState& state, ServerOptions options);

}  // namespace mnera
