// The entry point that libFuzzer calls in the fuzz programs: the target's own (renamed
// mnera_fuzz_input by the build), with the bytes the process holds measured while it runs. An
// input that holds far more than its size warrants at any moment is a finding, like a crash:
// MNERA_FUZZ_HELD_LIMIT="<fixed MiB>:<factor>" allows the fixed amount plus factor times the
// input's size beyond what was held when the input began (all threads counted; unset: no check).
// libFuzzer's own -malloc_limit_mb bounds a single allocation, -rss_limit_mb the whole process.
// MNERA_FUZZ_HELD_LOG=1 writes each input's figure to standard error, to choose the limits.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "support/fuzz_support.h"

extern "C" int mnera_fuzz_input(const std::uint8_t* data, std::size_t size);

namespace {

std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void on_malloc(const volatile void*, std::size_t size) {
  std::int64_t now =
      held.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) + static_cast<std::int64_t>(size);
  std::int64_t top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* pointer) {
  held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)), std::memory_order_relaxed);
}

struct HeldLimit {
  bool on = false;
  std::int64_t fixed = 0;
  std::int64_t factor = 0;
  bool log = false;
};

HeldLimit held_limit;

HeldLimit limit_from_environment() {
  HeldLimit limit;
  const char* log = std::getenv("MNERA_FUZZ_HELD_LOG");
  limit.log = log != nullptr && std::string(log) == "1";
  const char* text = std::getenv("MNERA_FUZZ_HELD_LIMIT");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    long long fixed_mib = std::strtoll(text, &end, 10);
    long long factor = (end != nullptr && *end == ':') ? std::strtoll(end + 1, &end, 10) : -1;
    if (fixed_mib <= 0 || factor < 0 || *end != '\0') {
      std::fprintf(stderr, "MNERA_FUZZ_HELD_LIMIT must be <fixed MiB>:<factor>, got '%s'\n", text);
      std::exit(2);
    }
    limit.on = true;
    limit.fixed = static_cast<std::int64_t>(fixed_mib) << 20;
    limit.factor = factor;
  }
  return limit;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  held_limit = limit_from_environment();
  if ((held_limit.on || held_limit.log) && __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0) {
    std::fprintf(stderr, "fuzz: cannot install the allocation hooks\n");
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first input of the process (libFuzzer's empty one) also makes what the target keeps for
  // the whole process: an engine, its store, a server. It is not measured.
  static bool first = true;
  const bool measured = !std::exchange(first, false);
  const std::int64_t before = held.load(std::memory_order_relaxed);
  peak.store(before, std::memory_order_relaxed);
  int result = mnera_fuzz_input(data, size);
  const std::int64_t most = peak.load(std::memory_order_relaxed) - before;
  if (!measured) return result;
  if (held_limit.log)
    std::fprintf(stderr, "fuzz: input of %zu bytes held up to %lld bytes\n", size, static_cast<long long>(most));
  const std::int64_t allowed = held_limit.fixed + held_limit.factor * static_cast<std::int64_t>(size);
  if (held_limit.on && most > allowed)
    mnera::fuzz::finding("an input of " + std::to_string(size) + " bytes held up to " + std::to_string(most) +
                         " bytes at once, beyond the " + std::to_string(allowed) + " allowed");
  return result;
}
