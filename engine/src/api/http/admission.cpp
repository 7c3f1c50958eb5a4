#include "api/http/admission.h"

#include <algorithm>
#include <fmt/format.h>

namespace mnera {

namespace {

// Answers not yet read by their clients may hold this part of what the budget gives bulk holders,
// so that clients that never read leave the rest to bodies and parse trees.
constexpr std::uint64_t ANSWER_BUDGET_PARTS = 4;

}  // namespace

void Flow::start(std::function<void()> cut_action) {
  since = bucket_start_ = Clock::now();
  bytes = current_ = previous_ = 0;
  cut = std::move(cut_action);
}

void Flow::moved(std::size_t n) {
  const auto now = Clock::now();
  if (now - bucket_start_ >= 2 * BUCKET) {
    previous_ = 0;
    current_ = 0;
    bucket_start_ = now;
  } else if (now - bucket_start_ >= BUCKET) {
    previous_ = current_;
    current_ = 0;
    bucket_start_ += BUCKET;
  }
  current_ += n;
  bytes += n;
}

double Flow::rate(Clock::time_point now) const {
  std::uint64_t recent = current_ + previous_;
  Clock::time_point from = bucket_start_ - BUCKET;
  if (now - bucket_start_ >= 2 * BUCKET) return 0;
  if (now - bucket_start_ >= BUCKET) {
    recent = current_;
    from = bucket_start_;
  }
  double seconds = std::chrono::duration<double>(now - std::max(from, since)).count();
  return static_cast<double>(recent) / std::max(seconds, 1.0);
}

Admission::Admission(const ServerOptions& options)
    : options_(options),
      answer_budget_(options.body_budget ? std::make_shared<ByteBudget>(
                                               (options.body_budget->limit() - options.body_budget->reserve()) /
                                               ANSWER_BUDGET_PARTS)
                                         : nullptr) {}

bool Admission::close_one_for_room() {
  ConnectionControl* oldest = nullptr;
  for (auto& [id, control] : connections) {
    if (!control->busy && (!oldest || control->idle_since < oldest->idle_since)) oldest = control.get();
  }
  if (!oldest) {
    for (auto& [id, control] : connections) {
      if (control->reading_body && (!oldest || control->body_since < oldest->body_since)) oldest = control.get();
    }
  }
  if (!oldest) return false;
  oldest->force_close();
  oldest->busy = true;  // closing; never picked twice
  oldest->reading_body = false;
  return true;
}

std::size_t Admission::count(ConnectionRole role) const {
  return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                [role](const auto& entry) { return entry.second->role == role; }));
}

bool Admission::cut_slowest(Flow ConnectionControl::*which, const ConnectionControl* asking) {
  const auto now = std::chrono::steady_clock::now();
  Flow* slowest = nullptr;
  double slowest_rate = 0;
  for (const auto& [id, control] : connections) {
    Flow& flow = control.get()->*which;
    if (!flow.cut || control.get() == asking) continue;
    double r = flow.rate(now);
    if (!slowest || r < slowest_rate || (r == slowest_rate && flow.since < slowest->since)) {
      slowest = &flow;
      slowest_rate = r;
    }
  }
  if (!slowest || (asking && (asking->*which).rate(now) < slowest_rate)) return false;
  auto cut = std::move(slowest->cut);
  slowest->cut = nullptr;
  cut();
  return true;
}

bool Admission::room_for_live_session() const {
  return count(ConnectionRole::live_session) < std::max<std::size_t>(options_.max_live_sessions, 1);
}

bool Admission::hold_answer(ByteBudget::Share& share, ByteBudget::Share& answers_share, std::uint64_t bytes) {
  for (;;) {
    if (answers_share.try_grow(bytes)) {
      if (share.try_grow(bytes)) return true;
      answers_share.shrink(bytes);
    }
    if (!cut_slowest(&ConnectionControl::answer_flow, nullptr)) return false;
  }
}

Response body_too_slow(const ServerOptions& options) {
  return Response::detail(
      408, fmt::format("Request body too slow: it must begin within {} seconds and then bring at least {} bytes a "
                       "second over every {} seconds",
                       options.header_timeout.count(), options.min_body_rate,
                       std::chrono::duration<double>(options.body_rate_window).count()));
}

Response body_cut_for_room(const ServerOptions& options, const ConnectionControl& control) {
  auto rate = static_cast<std::uint64_t>(control.body_flow.rate(std::chrono::steady_clock::now()));
  return Response::detail(
      408, fmt::format("Request body too slow for a busy engine: the bytes of requests in flight reached their "
                       "limit of {} and this body was arriving slowest ({} bytes a second)",
                       options.body_budget ? options.body_budget->limit() : 0, rate));
}

Response larger_than_budget() {
  return Response::detail(413, "Request body too large: larger than the engine ever holds for requests in flight");
}

Response busy_response() { return Response::busy("Server is busy: too many request bytes in flight"); }

Response too_many_live_sessions() { return Response::busy("Too many live-event sessions; try again later"); }

}  // namespace mnera
