// Running the default GLib main context in a test until a condition holds, with a deadline: the
// context wakes at least every 20 ms, so a condition set outside of it is seen too.
#pragma once
#include <glib.h>

#include <chrono>
#include <functional>

namespace mnera::shell::test_loop {

// Dispatches the default main context until `done()` or `limit` has passed; answers done().
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

}  // namespace mnera::shell::test_loop
