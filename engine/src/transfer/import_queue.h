// The turn of each import at the budget of bytes in flight. An import measures what it will hold
// before it holds any of it and takes all of that at once, so imports that cannot all fit never
// all grow side by side until each is cut: one that fits now goes ahead, the others wait in the
// order they came until those before them are done. Used on the event loop only.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "common/async.h"
#include "common/byte_budget.h"
#include "transfer/archive_error.h"
#include "transfer/transfer_stop.h"

namespace mnera {

// An import that needs more than the budget could ever give it: it can never succeed, so it is
// refused at once rather than asked to try again.
class ImportTooLarge : public ArchiveError {
 public:
  ImportTooLarge(std::uint64_t needed, std::uint64_t limit);
};

// Most imports that wait their turn at once; one more is refused as busy.
inline constexpr std::size_t MAX_WAITING_IMPORTS = 8;
// Most of them that one client may have waiting: one client's imports never fill the queue.
inline constexpr std::size_t MAX_WAITING_IMPORTS_PER_CLIENT = 2;
// Longest wait for a turn before an import is refused as busy.
inline constexpr std::chrono::seconds MAX_IMPORT_WAIT{600};

class ImportQueue {
 public:
  explicit ImportQueue(std::shared_ptr<ByteBudget> budget, std::size_t max_waiting = MAX_WAITING_IMPORTS,
                       std::chrono::steady_clock::duration max_wait = MAX_IMPORT_WAIT,
                       std::size_t max_waiting_per_client = MAX_WAITING_IMPORTS_PER_CLIENT);
  ImportQueue(const ImportQueue&) = delete;
  ImportQueue& operator=(const ImportQueue&) = delete;

  // A share of `bytes` for `client`, taken once every import queued before this one has its share
  // and the budget has room; the first in the queue makes room by the budget's rule (cutting a
  // holder of a client further beyond its fair share) before it waits. `held_beside` is what the
  // import holds already (its upload): ImportTooLarge when both together are beyond what the
  // budget ever gives bulk holders; BudgetExceeded when max_waiting imports already wait, or
  // max_waiting_per_client of this client's, or the turn does not come within max_wait;
  // TransferStopped when `stopping` says so while it waits.
  Task<ByteBudget::Share> admit(std::uint64_t bytes, std::uint64_t held_beside, StopCheck stopping,
                                std::string client = {});

  // Imports waiting now.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  const std::shared_ptr<ByteBudget> budget_;
  const std::size_t max_waiting_;
  const std::chrono::steady_clock::duration max_wait_;
  const std::size_t max_waiting_per_client_;
  std::deque<std::pair<std::uint64_t, std::string>> waiting_;  // tickets and clients, first come first
  std::uint64_t next_ticket_ = 0;
};

// Takes `bytes` for one import of `client`: through `queue` when given, else straight from `budget`
// (throwing BudgetExceeded when it has no room now, ImportTooLarge when it never could). No
// budget: an empty share.
Task<ByteBudget::Share> take_import_share(const std::shared_ptr<ByteBudget>& budget,
                                          const std::shared_ptr<ImportQueue>& queue, std::uint64_t bytes,
                                          std::uint64_t held_beside, StopCheck stopping, std::string client = {});

}  // namespace mnera
