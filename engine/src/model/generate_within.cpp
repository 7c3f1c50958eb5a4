#include "model/generate_within.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cmath>
#include <variant>

#include "common/json_text.h"
#include "model/tollvex_client.h"

namespace mnera {

std::chrono::milliseconds seconds_limit(double seconds) {
  auto ms = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
  return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
}

Task<std::string> generate_within(GenerateTextFn generate, std::chrono::milliseconds limit, std::string model,
                                  std::string prompt, std::optional<std::string> system_prompt,
                                  std::optional<std::string> output_format) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Named first: see run_on in common/async.h about temporaries inside co_await.
  Task<std::string> call =
      generate(std::move(model), std::move(prompt), std::move(system_prompt), std::move(output_format));
  Task<void> expiry = timer.async_wait(asio::use_awaitable);
  // Whichever ends first cancels the other and waits for it to unwind.
  std::variant<std::string, std::monostate> outcome = co_await (std::move(call) || std::move(expiry));
  if (outcome.index() == 1) {
    throw TollvexClientError("Model call timed out after " + float_text(limit.count() / 1000.0) + "s");
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace mnera
