// Coroutine vocabulary of the engine: one event loop, blocking work handed to other threads.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace mnera {

namespace asio = boost::asio;

// A coroutine of the event loop.
template <class T = void>
using Task = asio::awaitable<T>;

// Runs `fn()` on `target` (a worker thread or pool) and resumes the caller on its own executor
// with the result, or rethrows what `fn` threw.
//
// g++ 12.2 destroys twice a temporary made by a lambda expression with owning captures, or by
// brace (aggregate) initialisation, when it is written inside a co_await expression. Build such
// values as named locals first and move them in, as here:
//   auto job = [s = std::move(s)](Db& db) { ... };  co_await worker.run(std::move(job));
template <class F>
Task<std::invoke_result_t<F&>> run_on(asio::any_io_executor target, F fn) {
  using R = std::invoke_result_t<F&>;
  auto entry = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  co_return co_await asio::co_spawn(target, std::move(entry), asio::use_awaitable);
}

// The small process-wide pool for blocking file, archive, crypto and checkpoint work.
asio::thread_pool& blocking_pool();

// Runs blocking `fn()` on the shared pool; see run_on.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  co_return co_await run_on(blocking_pool().get_executor(), std::move(fn));
}

}  // namespace mnera
