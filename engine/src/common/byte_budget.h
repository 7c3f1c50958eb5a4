// A bound on the bytes that all requests in flight hold together: request bodies as their bytes
// arrive and until their answer is written, the parse trees of large bodies, what a handler
// unpacks beside its body (an archive's members) and large answers until their client has read
// them. Each holder takes a share and grows it before it holds more; a share that cannot grow
// means the process is busy, and the request is refused (or the slowest holder cut) rather than
// the engine pushed out of memory. Thread-safe: shares grow on the event loop and on the blocking
// pool.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mnera {

// A share could not grow: the bytes in flight would pass the budget.
class BudgetExceeded : public std::runtime_error {
 public:
  explicit BudgetExceeded(std::uint64_t limit, std::uint64_t wanted = 0);
  // The bytes the share asked for (0 when unknown).
  std::uint64_t wanted() const { return wanted_; }

 private:
  std::uint64_t wanted_;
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
  // Bytes held by bulk shares now: never more than the limit less the reserve.
  std::uint64_t bulk_held() const { return bulk_held_.load(std::memory_order_relaxed); }

  // A part of the budget, given back when the share ends. A share of no budget always grows.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<ByteBudget> budget, Claim claim = Claim::bulk)
        : budget_(std::move(budget)), claim_(claim) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();

    // Holds `bytes` more; false, with nothing changed, when the limit would be passed or, for a
    // bulk share, when bulk shares together would hold more than the limit less the reserve: the
    // reserve is only ever lent to small bodies, and is whole again as soon as they end.
    bool try_grow(std::uint64_t bytes);
    // As try_grow, but throws BudgetExceeded.
    void grow(std::uint64_t bytes);
    // Gives back up to `bytes` of this share.
    void shrink(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }
    // The most this share could hold with nothing else held (no bound without a budget).
    std::uint64_t ceiling() const;

   private:
    std::shared_ptr<ByteBudget> budget_;
    Claim claim_ = Claim::bulk;
    std::uint64_t bytes_ = 0;
  };

  // Who holds bulk bytes, for the one rule by which room is made when the budget is short,
  // whatever door the bytes came through (a body, an answer, an import). Holders are listed,
  // judged and cut on the event loop only.
  struct Holder {
    std::string client;                   // the client the bytes are held for
    std::function<std::uint64_t()> held;  // bytes held now
    // Ends the holder and gives its bytes back; false when it cannot be cut just now. Empty: the
    // holder is never cut (its bytes still count for its client).
    std::function<bool()> cut;
    std::function<double()> rate;  // bytes a second it moves now, the last tie-break; may be empty
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  };

  // Keeps a holder listed while it lives.
  class Holding {
   public:
    Holding() = default;
    Holding(Holding&& other) noexcept;
    Holding& operator=(Holding&& other) noexcept;
    ~Holding();
    bool listed() const { return budget_ != nullptr; }

   private:
    friend class ByteBudget;
    Holding(ByteBudget* budget, std::uint64_t id) : budget_(budget), id_(id) {}
    ByteBudget* budget_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Lists `holder` until the returned Holding ends (which must happen before the budget does).
  Holding list(Holder holder);

  // Makes room for `bytes` more that `client` asks for (`asking`: its own holder, if listed), by
  // cutting one holder. The rule: each client's fair share is what bulk holders may take, less what
  // unlisted bulk shares hold, divided among the clients holding (the asker's included, counting
  // `bytes` for it); the holder cut belongs to the client that
  // holds most beyond its share (of equals, the one beyond it longest), and is that client's
  // holder holding most (of equals, the oldest, then the slowest). Nobody is cut when that holder
  // is the asker, or when the asker's client, with `bytes` more, would hold as much beyond its
  // share as the other: false then, and the asker is the one to give way. A holder holding
  // nothing is never cut.
  bool make_room(std::string_view client, std::uint64_t bytes, const Holding* asking = nullptr);

  // What `client` holds now in listed holders.
  std::uint64_t held_by(std::string_view client) const;

 private:
  const std::uint64_t limit_;
  const std::uint64_t reserve_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> bulk_held_{0};
  std::map<std::uint64_t, Holder> holders_;
  std::uint64_t next_holder_ = 0;
  // Since when each client has held beyond its fair share, as make_room last saw it.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> beyond_since_;
};

}  // namespace mnera
