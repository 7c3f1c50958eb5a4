#include "common/byte_budget.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace mnera {

BudgetExceeded::BudgetExceeded(std::uint64_t limit, std::uint64_t wanted)
    : std::runtime_error("the engine holds its limit of " + std::to_string(limit) +
                         " bytes for requests in flight; try again later"),
      wanted_(wanted) {}

ByteBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), claim_(other.claim_), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    shrink(bytes_);
    budget_ = std::move(other.budget_);
    claim_ = other.claim_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteBudget::Share::~Share() { shrink(bytes_); }

namespace {

// Adds `bytes` to `held` unless that passes `bound`.
bool add_within(std::atomic<std::uint64_t>& held, std::uint64_t bound, std::uint64_t bytes) {
  std::uint64_t now = held.load(std::memory_order_relaxed);
  do {
    if (bytes > bound || now > bound - bytes) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

bool ByteBudget::Share::try_grow(std::uint64_t bytes) {
  if (!budget_) {
    bytes_ += bytes;
    return true;
  }
  const bool bulk = claim_ == Claim::bulk;
  if (bulk && !add_within(budget_->bulk_held_, budget_->limit_ - budget_->reserve_, bytes)) return false;
  if (!add_within(budget_->held_, budget_->limit_, bytes)) {
    if (bulk) budget_->bulk_held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  bytes_ += bytes;
  return true;
}

std::uint64_t ByteBudget::Share::ceiling() const {
  if (!budget_) return UINT64_MAX;
  return claim_ == Claim::bulk ? budget_->limit_ - budget_->reserve_ : budget_->limit_;
}

void ByteBudget::Share::grow(std::uint64_t bytes) {
  if (!try_grow(bytes)) throw BudgetExceeded(budget_->limit_, bytes);
}

void ByteBudget::Share::shrink(std::uint64_t bytes) {
  bytes = std::min(bytes, bytes_);
  bytes_ -= bytes;
  if (!budget_ || bytes == 0) return;
  if (claim_ == Claim::bulk) budget_->bulk_held_.fetch_sub(bytes, std::memory_order_relaxed);
  budget_->held_.fetch_sub(bytes, std::memory_order_relaxed);
}

ByteBudget::Holding::Holding(Holding&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), id_(other.id_) {}

ByteBudget::Holding& ByteBudget::Holding::operator=(Holding&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->holders_.erase(id_);
    budget_ = std::exchange(other.budget_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

ByteBudget::Holding::~Holding() {
  if (budget_) budget_->holders_.erase(id_);
}

ByteBudget::Holding ByteBudget::list(Holder holder) {
  const std::uint64_t id = next_holder_++;
  holders_.emplace(id, std::move(holder));
  return Holding(this, id);
}

std::uint64_t ByteBudget::held_by(std::string_view client) const {
  std::uint64_t bytes = 0;
  for (const auto& [id, holder] : holders_) {
    if (holder.client == client && holder.held) bytes += holder.held();
  }
  return bytes;
}

bool ByteBudget::make_room(std::string_view client, std::uint64_t bytes, const Holding* asking) {
  const auto now = std::chrono::steady_clock::now();
  struct ClientHeld {
    std::uint64_t bytes = 0;
    std::uint64_t beyond = 0;  // beyond the fair share
  };
  std::map<std::string_view, ClientHeld> clients;
  clients[client].bytes = bytes;                              // what the asker's client would hold
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;  // id, bytes
  std::uint64_t listed = 0;
  for (const auto& [id, holder] : holders_) {
    const std::uint64_t bytes_now = holder.held ? holder.held() : 0;
    clients[holder.client].bytes += bytes_now;
    listed += bytes_now;
    held.emplace_back(id, bytes_now);
  }
  // What bulk shares hold beside the listed holders (bodies being answered, parse trees, running
  // imports) cannot be cut: the listed ones share what is left.
  const std::uint64_t bound = limit_ - reserve_;
  const std::uint64_t unlisted = std::min(bound, bulk_held() - std::min(bulk_held(), listed));
  const std::uint64_t fair = (bound - unlisted) / clients.size();
  for (auto& [name, c] : clients) c.beyond = c.bytes > fair ? c.bytes - fair : 0;
  // Who is beyond the share since when: kept for the clients beyond it now, forgotten for others.
  for (auto it = beyond_since_.begin(); it != beyond_since_.end();) {
    auto c = clients.find(it->first);
    it = c == clients.end() || c->second.beyond == 0 ? beyond_since_.erase(it) : std::next(it);
  }
  for (const auto& [name, c] : clients) {
    if (c.beyond > 0) beyond_since_.try_emplace(std::string(name), now);
  }
  auto since = [&](std::string_view name) {
    auto it = beyond_since_.find(name);
    return it == beyond_since_.end() ? now : it->second;
  };
  // The holder to cut: of the client most beyond its share, the holder holding most.
  // The holders that may give way, in the order they are asked to.
  struct Candidate {
    std::uint64_t id;
    const Holder* holder;
    std::uint64_t bytes;
  };
  std::vector<Candidate> candidates;
  auto is_asker = [asking, this](std::uint64_t id) { return asking && asking->budget_ == this && asking->id_ == id; };
  for (const auto& [id, h_bytes] : held) {
    const Holder& h = holders_.at(id);
    if (h_bytes == 0 || clients[h.client].beyond == 0) continue;
    if (!h.cut && !is_asker(id)) continue;
    candidates.push_back({id, &h, h_bytes});
  }
  auto before = [&](const Candidate& a, const Candidate& b) {
    const ClientHeld& ac = clients[a.holder->client];
    const ClientHeld& bc = clients[b.holder->client];
    if (ac.beyond != bc.beyond) return ac.beyond > bc.beyond;
    if (a.holder->client != b.holder->client) {
      if (since(a.holder->client) != since(b.holder->client)) return since(a.holder->client) < since(b.holder->client);
      return a.holder->client < b.holder->client;
    }
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    if (a.holder->since != b.holder->since) return a.holder->since < b.holder->since;
    const double a_rate = a.holder->rate ? a.holder->rate() : 0.0;
    const double b_rate = b.holder->rate ? b.holder->rate() : 0.0;
    if (a_rate != b_rate) return a_rate < b_rate;
    return a.id < b.id;
  };
  std::sort(candidates.begin(), candidates.end(), before);
  for (const Candidate& victim : candidates) {
    if (is_asker(victim.id)) return false;
    if (victim.holder->client != client && clients[victim.holder->client].beyond <= clients[client].beyond)
      return false;
    auto cut = victim.holder->cut;  // the cut may end the holder and unlist it
    // A holder that cannot be cut just now (between the pieces of an answer) leaves it to the next.
    if (cut()) return true;
  }
  return false;
}

}  // namespace mnera
