// A bound on the bytes that all requests in flight hold together: request bodies as their bytes
// arrive and until their answer is written, the parse trees of large bodies, what a handler
// unpacks beside its body (an archive's members) and large answers until their client has read
// them. Each holder takes a share and grows it before it holds more; a share that cannot grow
// means the process is busy, and the request is refused (or the slowest holder cut) rather than
// the engine pushed out of memory. Thread-safe: shares grow on the event loop and on the blocking
// pool.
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
  // What a share may draw on. Bulk holders (large bodies, parse trees, archives, answers) leave
  // the last `reserve` bytes of the limit to small request bodies, so that however much bulk
  // holders take, a small request is never turned away for want of room.
  enum class Claim { bulk, small_body };

  explicit ByteBudget(std::uint64_t limit, std::uint64_t reserve = 0)
      : limit_(limit), reserve_(reserve < limit ? reserve : limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  // The part of the limit that only small request bodies may use.
  std::uint64_t reserve() const { return reserve_; }
  // Bytes held by all shares now.
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  // A part of the budget, given back when the share ends. A share of no budget always grows.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<ByteBudget> budget, Claim claim = Claim::bulk)
        : budget_(std::move(budget)), claim_(claim) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();

    // Holds `bytes` more; false, with nothing changed, when the budget would be passed (for a
    // bulk share, the limit less the reserve).
    bool try_grow(std::uint64_t bytes);
    // Holds `bytes` more that are already in memory, up to the whole limit even for a bulk share;
    // false, with nothing changed, when the whole limit would be passed. For a holder that had to
    // make room by cutting another: what it goes beyond the bulk bound is given back when the
    // other lets go.
    bool try_grow_into_reserve(std::uint64_t bytes);
    // As try_grow, but throws BudgetExceeded.
    void grow(std::uint64_t bytes);
    // Gives back up to `bytes` of this share.
    void shrink(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }
    // The most this share could hold with nothing else held (no bound without a budget).
    std::uint64_t ceiling() const;

   private:
    bool try_grow_within(std::uint64_t bound, std::uint64_t bytes);

    std::shared_ptr<ByteBudget> budget_;
    Claim claim_ = Claim::bulk;
    std::uint64_t bytes_ = 0;
  };

 private:
  const std::uint64_t limit_;
  const std::uint64_t reserve_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace mnera
