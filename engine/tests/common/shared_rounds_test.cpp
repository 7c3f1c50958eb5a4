// Callers that ask while a round runs share the next one, and each is answered by a round that
// started after it asked.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/shared_rounds.h"

namespace mnera {
namespace {

// Rounds that each wait for their gate to open, and answer their own number (or throw).
struct Rounds {
  Rounds(asio::io_context& context, SharedRounds<std::vector<int>>& rounds) : io(context), shared(rounds) {}

  asio::io_context& io;
  SharedRounds<std::vector<int>>& shared;
  int started = 0;
  std::map<int, asio::steady_timer> gates;
  std::map<int, bool> fails;
  std::map<std::string, std::string> answers;  // caller -> "1", "" (shared), "error: ..."

  // The round body and the caller's name are the coroutines' parameters: a lambda's captures would
  // be gone once ask() returns.
  Task<std::vector<int>> round() {
    const int me = ++started;
    auto& gate = gates.try_emplace(me, io, asio::steady_timer::time_point::max()).first->second;
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    if (fails[me]) throw std::runtime_error("round " + std::to_string(me) + " failed");
    co_return std::vector<int>{me};
  }
  Task<void> call(std::string caller) {
    try {
      std::vector<int> got = co_await shared.join([this] { return round(); });
      answers[caller] = got.empty() ? "" : std::to_string(got[0]);
    } catch (const std::exception& e) {
      answers[caller] = std::string("error: ") + e.what();
    }
  }
  void ask(const std::string& caller) {
    asio::co_spawn(io, call(caller), asio::detached);
    run_ready();
  }
  // Runs what is ready; a context that ran out of work stops, and is restarted first.
  void run_ready() {
    io.restart();
    io.poll();
  }
  void open(int round) {
    gates.at(round).cancel();
    run_ready();
  }
};

TEST(SharedRounds, CallersDuringARoundShareTheNextOne) {
  asio::io_context io;
  SharedRounds<std::vector<int>> shared;
  Rounds r(io, shared);
  r.ask("a");
  r.ask("b");
  r.ask("c");
  r.ask("d");
  EXPECT_EQ(r.started, 1);  // b, c and d asked after round 1 began: it cannot cover them
  r.open(1);
  EXPECT_EQ(r.answers["a"], "1");
  EXPECT_EQ(r.started, 2);
  r.ask("e");  // round 2 runs already: e waits for round 3
  r.open(2);
  EXPECT_EQ(r.answers["b"], "2");
  EXPECT_EQ(r.answers["c"], "");
  EXPECT_EQ(r.answers["d"], "");
  EXPECT_FALSE(r.answers.count("e"));
  EXPECT_EQ(r.started, 3);
  r.open(3);
  EXPECT_EQ(r.answers["e"], "3");
  EXPECT_EQ(r.shared.rounds(), 3u);
  // With no round running, a caller runs its own at once.
  r.ask("f");
  EXPECT_EQ(r.started, 4);
  r.open(4);
  EXPECT_EQ(r.answers["f"], "4");
}

TEST(SharedRounds, AFailedRoundFailsEveryCallerItCovered) {
  asio::io_context io;
  SharedRounds<std::vector<int>> shared;
  Rounds r(io, shared);
  r.fails[2] = true;
  r.ask("a");
  r.ask("b");
  r.ask("c");
  r.open(1);
  r.open(2);
  EXPECT_EQ(r.answers["b"], "error: round 2 failed");
  EXPECT_EQ(r.answers["c"], "error: round 2 failed");
  r.ask("d");
  r.open(3);
  EXPECT_EQ(r.answers["d"], "3");
}

TEST(SharedRounds, LoopsMayTakeTurns) {
  SharedRounds<std::vector<int>> shared;
  {
    asio::io_context first;
    Rounds r(first, shared);
    r.ask("a");
    r.open(1);
    EXPECT_EQ(r.answers["a"], "1");
  }
  // The first loop is gone; a caller that waits now is woken by a round of this loop.
  asio::io_context second;
  Rounds r(second, shared);
  r.ask("b");
  r.ask("c");
  r.open(1);
  r.open(2);
  EXPECT_EQ(r.answers["b"], "1");
  EXPECT_EQ(r.answers["c"], "2");
}

}  // namespace
}  // namespace mnera
