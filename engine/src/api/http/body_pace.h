// The pace a request body must keep while it is read. It must begin within a grace time; after
// that every window must bring at least a floor of bytes. A slow but honest link is read whole,
// while a client that trickles its body (to hold a connection for little cost) is cut off. Bytes
// beyond a window's floor count for that window only: sending fast at first buys no later silence.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mnera {

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  // The body starts at `start`; at least one byte must arrive within `grace`, and then at least
  // floor_rate bytes a second over every `window` that follows (at least one byte a window).
  BodyPace(Clock::time_point start, Clock::duration grace, Clock::duration window, std::uint64_t floor_rate);

  // Counts `bytes` that arrived at `now`; false when a window ended short of its floor before
  // they came (the body is too slow, whatever arrives now).
  bool arrived(Clock::time_point now, std::size_t bytes);
  // By when more bytes must arrive; a read still waiting then means the body is too slow.
  Clock::time_point deadline() const;

 private:
  const Clock::duration window_;
  const std::uint64_t window_floor_;  // bytes every window after the grace must bring
  Clock::time_point window_end_;      // end of the current window
  std::uint64_t missing_;             // bytes the current window still lacks
};

}  // namespace mnera
