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
  since = last_moved = bucket_start_ = Clock::now();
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
  if (n > 0) last_moved = now;
}

double Flow::rate(Clock::time_point now) const {
  std::uint64_t recent = current_ + previous_;
  Clock::time_point from = bucket_start_ - BUCKET;
  if (now - bucket_start_ >= 2 * BUCKET) return 0;
  if (now - bucket_start_ >= BUCKET) {
    recent = current_;
    from = bucket_start_;
  }
  // A young flow is rated over its own short life, not a whole bucket: rating it as if a second
  // had passed would make every newcomer look slowest.
  double seconds = std::chrono::duration<double>(now - std::max(from, since)).count();
  return static_cast<double>(recent) / std::max(seconds, 0.01);
}

Admission::Admission(const ServerOptions& options)
    : options_(options),
      answer_budget_(options.body_budget
                         ? std::make_shared<ByteBudget>(
                               (options.body_budget->limit() - options.body_budget->reserve()) / ANSWER_BUDGET_PARTS)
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
  if (!oldest) {
    for (auto& [id, control] : connections) {
      const Flow& answer = control->answer_flow;
      if (answer.cut && (!oldest || answer.last_moved < oldest->answer_flow.last_moved)) oldest = control.get();
    }
    if (oldest) {
      // Its answer gives its bytes back as it is cut.
      auto cut = std::move(oldest->answer_flow.cut);
      oldest->answer_flow.cut = nullptr;
      cut();
      oldest->busy = true;
      return true;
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

ByteBudget::Holding Admission::list_flow(ByteBudget& budget, ConnectionControl& control, Flow ConnectionControl::*which,
                                         const ByteBudget::Share& share) {
  Flow* flow = &(control.*which);
  ByteBudget::Holder holder;
  holder.client = control.client;
  holder.held = [&share] { return share.bytes(); };
  holder.cut = [flow] {
    auto cut = std::move(flow->cut);
    flow->cut = nullptr;
    if (!cut) return false;  // not cut while its next piece is made
    cut();
    return true;
  };
  holder.rate = [flow] { return flow->rate(std::chrono::steady_clock::now()); };
  holder.since = flow->since;
  return budget.list(std::move(holder));
}

bool Admission::take_for_body(const ConnectionControl& asking, const ByteBudget::Holding& holding,
                              ByteBudget::Share& share, std::uint64_t bytes) {
  for (;;) {
    if (share.try_grow(bytes)) return true;
    if (!options_.body_budget || !options_.body_budget->make_room(asking.client, bytes, &holding)) return false;
  }
}

namespace {

// Live sessions open now, by client.
std::map<std::string, std::size_t, std::less<>> sessions_by_client(
    const std::map<std::uint64_t, std::shared_ptr<ConnectionControl>>& connections) {
  std::map<std::string, std::size_t, std::less<>> by_client;
  for (const auto& [id, control] : connections) {
    if (control->role == ConnectionRole::live_session && !control->evicted) ++by_client[control->client];
  }
  return by_client;
}

// Whether `client` holds fewer live sessions than its share of `bound`, and the client holding most
// (of equals, the first by name), whose oldest session gives way.
struct LivePlaces {
  bool below_share = false;
  std::string most;
  std::size_t total = 0;
};

LivePlaces live_places(const std::map<std::uint64_t, std::shared_ptr<ConnectionControl>>& connections,
                       const std::string& client, std::size_t bound) {
  auto by_client = sessions_by_client(connections);
  LivePlaces places;
  std::size_t most = 0;
  for (const auto& [name, n] : by_client) {
    places.total += n;
    if (n > most) {
      most = n;
      places.most = name;
    }
  }
  const std::size_t clients = by_client.size() + (by_client.contains(client) ? 0 : 1);
  auto own = by_client.find(client);
  const std::size_t held = own == by_client.end() ? 0 : own->second;
  places.below_share = held < bound / clients && places.most != client;
  return places;
}

}  // namespace

bool Admission::may_open_live_session(const std::string& client) const {
  const std::size_t bound = std::max<std::size_t>(options_.max_live_sessions, 1);
  LivePlaces places = live_places(connections, client, bound);
  return places.total < bound || places.below_share;
}

bool Admission::make_place_for_live_session(const std::string& client) {
  const std::size_t bound = std::max<std::size_t>(options_.max_live_sessions, 1);
  LivePlaces places = live_places(connections, client, bound);
  if (places.total < bound) return true;
  if (!places.below_share) return false;
  ConnectionControl* oldest = nullptr;
  for (auto& [id, control] : connections) {
    if (control->role != ConnectionRole::live_session || control->evicted || control->client != places.most) continue;
    if (!oldest || control->session_since < oldest->session_since) oldest = control.get();
  }
  if (!oldest) return false;
  oldest->evicted = true;  // closing: its place is free from now on
  oldest->force_close();
  return true;
}

bool Admission::hold_answer(const std::string& client, ByteBudget::Share& share, ByteBudget::Share& answers_share,
                            std::uint64_t bytes) {
  for (;;) {
    if (!answers_share.try_grow(bytes)) {
      if (!answer_budget_->make_room(client, bytes)) return false;
      continue;
    }
    if (share.try_grow(bytes)) return true;
    answers_share.shrink(bytes);
    if (!options_.body_budget->make_room(client, bytes)) return false;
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
      408, fmt::format("Request body cut for a busy engine: the bytes of requests in flight reached their limit "
                       "of {} and this body's client held the most beyond its fair share (this body had brought "
                       "{} bytes, lately {} bytes a second)",
                       options.body_budget ? options.body_budget->limit() : 0, control.body_flow.bytes, rate));
}

Response larger_than_budget() {
  return Response::detail(413, "Request body too large: larger than the engine ever holds for requests in flight");
}

Response busy_response() { return Response::busy("Server is busy: too many request bytes in flight"); }

Response too_many_live_sessions() { return Response::busy("Too many live-event sessions; try again later"); }

}  // namespace mnera
