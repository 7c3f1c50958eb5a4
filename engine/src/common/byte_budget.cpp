#include "common/byte_budget.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace mnera {

BudgetExceeded::BudgetExceeded(std::uint64_t limit)
    : std::runtime_error("the engine holds its limit of " + std::to_string(limit) +
                         " bytes for requests in flight; try again later") {}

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

bool ByteBudget::Share::try_grow(std::uint64_t bytes) {
  if (!budget_) return try_grow_within(0, bytes);
  const bool bulk = claim_ == Claim::bulk;
  return try_grow_within(bulk ? budget_->limit_ - budget_->reserve_ : budget_->limit_, bytes);
}

bool ByteBudget::Share::try_grow_into_reserve(std::uint64_t bytes) {
  return try_grow_within(budget_ ? budget_->limit_ : 0, bytes);
}

bool ByteBudget::Share::try_grow_within(std::uint64_t bound, std::uint64_t bytes) {
  if (!budget_) {
    bytes_ += bytes;
    return true;
  }
  std::atomic<std::uint64_t>& held = budget_->held_;
  std::uint64_t now = held.load(std::memory_order_relaxed);
  do {
    if (bytes > bound || now > bound - bytes) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  bytes_ += bytes;
  return true;
}

std::uint64_t ByteBudget::Share::ceiling() const {
  if (!budget_) return UINT64_MAX;
  return claim_ == Claim::bulk ? budget_->limit_ - budget_->reserve_ : budget_->limit_;
}

void ByteBudget::Share::grow(std::uint64_t bytes) {
  if (!try_grow(bytes)) throw BudgetExceeded(budget_->limit_);
}

void ByteBudget::Share::shrink(std::uint64_t bytes) {
  bytes = std::min(bytes, bytes_);
  bytes_ -= bytes;
  if (budget_ && bytes > 0) budget_->held_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace mnera
