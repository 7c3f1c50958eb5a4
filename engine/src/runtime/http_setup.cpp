/*
 * Builds the byte budget and the HTTP server that shares it.
 */
#include "runtime/http_setup.h"

#include <algorithm>

namespace mnera {

std::uint64_t small_body_reserve(std::uint64_t limit) {
  // Uses the default max_connections, not the fitted one; a 1 GiB limit keeps at most 256 MiB.
  return std::min<std::uint64_t>(limit / 4, std::uint64_t{ServerOptions{}.max_connections} * SMALL_BODY_BYTES);
}

std::shared_ptr<ByteBudget> make_byte_budget(std::uint64_t limit) {
  return std::make_shared<ByteBudget>(limit, small_body_reserve(limit));
}

std::unique_ptr<HttpServer> make_http_server(asio::any_io_executor executor, const std::shared_ptr<Application>& app,
                                             const AppState& state, ServerOptions options) {
  // The same budget goes to the application and the options before the server exists.
  app->set_byte_budget(state.byte_budget);
  options.body_budget = state.byte_budget;
  return std::make_unique<HttpServer>(std::move(executor), app, state.broadcaster, std::move(options));
}

}  // namespace mnera
