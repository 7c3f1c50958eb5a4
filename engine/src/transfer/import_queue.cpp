#include "transfer/import_queue.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace mnera {
namespace {

// How often the first waiting import looks for room: the budget is given back by other requests
// on other threads, which do not announce it.
constexpr std::chrono::milliseconds TURN_POLL{20};

}  // namespace

ImportTooLarge::ImportTooLarge(std::uint64_t needed, std::uint64_t limit)
    : ArchiveError("archive needs " + std::to_string(needed) + " bytes to import, more than the " +
                   std::to_string(limit) + " bytes the engine holds for requests in flight") {}

ImportQueue::ImportQueue(std::shared_ptr<ByteBudget> budget, std::size_t max_waiting,
                         std::chrono::steady_clock::duration max_wait, std::size_t max_waiting_per_client)
    : budget_(std::move(budget)),
      max_waiting_(max_waiting),
      max_wait_(max_wait),
      max_waiting_per_client_(max_waiting_per_client) {}

namespace {

// What bulk holders may take together (the limit less the small-body reserve) is the most an
// import can ever be given: one that needs more, beside its upload, is refused at once.
void refuse_beyond_limit(std::uint64_t bytes, std::uint64_t held_beside, const std::shared_ptr<ByteBudget>& budget) {
  const std::uint64_t ceiling = ByteBudget::Share(budget).ceiling();
  if (bytes > ceiling || held_beside > ceiling - bytes) throw ImportTooLarge(bytes, ceiling);
}

// Takes `bytes` into `share`, making room by the budget's rule while it can.
bool take_with_room(ByteBudget& budget, ByteBudget::Share& share, std::uint64_t bytes, const std::string& client) {
  for (;;) {
    if (share.try_grow(bytes)) return true;
    if (!budget.make_room(client, bytes)) return false;
  }
}

}  // namespace

Task<ByteBudget::Share> ImportQueue::admit(std::uint64_t bytes, std::uint64_t held_beside, StopCheck stopping,
                                           std::string client) {
  refuse_beyond_limit(bytes, held_beside, budget_);
  ByteBudget::Share share(budget_);
  if (waiting_.empty() && take_with_room(*budget_, share, bytes, client)) co_return share;
  const auto of_client = std::count_if(waiting_.begin(), waiting_.end(),
                                       [&client](const auto& waiting) { return waiting.second == client; });
  if (waiting_.size() >= max_waiting_ || static_cast<std::size_t>(of_client) >= max_waiting_per_client_) {
    throw BudgetExceeded(budget_->limit());
  }

  const std::uint64_t ticket = next_ticket_++;
  waiting_.emplace_back(ticket, client);
  struct LeaveQueue {
    std::deque<std::pair<std::uint64_t, std::string>>& waiting;
    std::uint64_t ticket;
    ~LeaveQueue() {
      waiting.erase(std::find_if(waiting.begin(), waiting.end(), [this](const auto& w) { return w.first == ticket; }));
    }
  } leave{waiting_, ticket};
  const auto deadline = std::chrono::steady_clock::now() + max_wait_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stopping && stopping()) throw TransferStopped();
    if (waiting_.front().first == ticket && take_with_room(*budget_, share, bytes, client)) co_return share;
    if (std::chrono::steady_clock::now() >= deadline) throw BudgetExceeded(budget_->limit());
    timer.expires_after(TURN_POLL);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

Task<ByteBudget::Share> take_import_share(const std::shared_ptr<ByteBudget>& budget,
                                          const std::shared_ptr<ImportQueue>& queue, std::uint64_t bytes,
                                          std::uint64_t held_beside, StopCheck stopping, std::string client) {
  if (queue) co_return co_await queue->admit(bytes, held_beside, std::move(stopping), std::move(client));
  ByteBudget::Share share(budget);
  if (budget) refuse_beyond_limit(bytes, held_beside, budget);
  share.grow(bytes);
  co_return share;
}

}  // namespace mnera
