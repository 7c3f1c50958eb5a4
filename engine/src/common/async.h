// Coroutine vocabulary of the engine: one event loop, blocking work handed to other threads.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
// It also miscompiles a co_await in either branch of a conditional expression (`c ? co_await a :
// co_await b` crashes at run time): write an if statement instead.
//
// The job cannot be interrupted, so a cancellation of the caller is not passed on to it: Asio
// 1.81's co_spawn would otherwise throw operation_aborted on the target's thread once the job is
// done, where nothing catches it and the process ends. The caller sees its cancellation at its own
// next co_await.
template <class F>
Task<std::invoke_result_t<F&>> run_on(asio::any_io_executor target, F fn) {
  using R = std::invoke_result_t<F&>;
  auto entry = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  co_return co_await asio::co_spawn(target, std::move(entry),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The small process-wide pool for blocking file, archive, crypto and checkpoint work.
asio::thread_pool& blocking_pool();

// Runs blocking `fn()` on the shared pool; see run_on.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  co_return co_await run_on(blocking_pool().get_executor(), std::move(fn));
}

}  // namespace mnera
