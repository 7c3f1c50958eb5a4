#include "api/http/body_pace.h"

#include <algorithm>

namespace mnera {

namespace {

std::uint64_t bytes_per_window(BodyPace::Clock::duration window, std::uint64_t floor_rate) {
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
  return std::max<std::uint64_t>(floor_rate * ms / 1000, 1);
}

}  // namespace

BodyPace::BodyPace(Clock::time_point start, Clock::duration grace, Clock::duration window, std::uint64_t floor_rate)
    : window_(std::max<Clock::duration>(window, std::chrono::milliseconds(1))),
      window_floor_(bytes_per_window(window_, floor_rate)),
      window_end_(start + grace),
      missing_(1) {}

bool BodyPace::arrived(Clock::time_point now, std::size_t bytes) {
  while (now >= window_end_) {
    if (missing_ > 0) return false;
    window_end_ += window_;
    missing_ = window_floor_;
  }
  missing_ -= std::min<std::uint64_t>(missing_, bytes);
  return true;
}

BodyPace::Clock::time_point BodyPace::deadline() const {
  // A window that has its floor already makes the next one the first that can fall short.
  return missing_ > 0 ? window_end_ : window_end_ + window_;
}

}  // namespace mnera
