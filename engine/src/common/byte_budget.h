// A bound on the bytes that all requests in flight hold together: request bodies from the moment
// they are read until their answer is written, and what a handler unpacks beside its body (an
// archive's members). Each holder takes a share and grows it before it holds more; a share that
// cannot grow means the process is busy, and the request is refused rather than allowed to push
// the engine out of memory. Thread-safe: shares grow on the event loop and on the blocking pool.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace mnera {

// A share could not grow: the bytes in flight would pass the budget.
class BudgetExceeded : public std::runtime_error {
 public:
  explicit BudgetExceeded(std::uint64_t limit);
};

// How long a client refused for a busy budget should wait before it tries again (Retry-After).
inline constexpr int BUDGET_RETRY_AFTER_SECONDS = 5;

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  // Bytes held by all shares now.
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  // A part of the budget, given back when the share ends. A share of no budget always grows.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();

    // Holds `bytes` more; false, with nothing changed, when the budget would be passed.
    bool try_grow(std::uint64_t bytes);
    // As try_grow, but throws BudgetExceeded.
    void grow(std::uint64_t bytes);
    // Gives back up to `bytes` of this share.
    void shrink(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<ByteBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace mnera
