// Waiting on a condition inside a coroutine, with a bounded deadline instead of fixed sleeps.
#pragma once
#include <chrono>
#include <functional>

#include "common/async.h"

namespace mnera::test {

// Lets the event loop run (the coroutine form of wait_until in process.h) until `done()` holds or `deadline` has
// passed; answers done().
Task<bool> wait_until_async(std::function<bool()> done, std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace mnera::test
