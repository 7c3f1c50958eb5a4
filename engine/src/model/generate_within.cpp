#include "model/generate_within.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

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
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // Named first: see run_on in common/async.h about temporaries inside co_await.
  Task<std::string> call =
      generate(std::move(model), std::move(prompt), std::move(system_prompt), std::move(output_format));
  // Whichever ends first, with an answer or a failure, cancels the other; the group waits for
  // the other to unwind, so a cut-off call has closed its connection when this returns.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(call), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto [order, failure, answer, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    throw TollvexClientError("Model call timed out after " + float_text(limit.count() / 1000.0) + "s");
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(answer);
}

}  // namespace mnera
