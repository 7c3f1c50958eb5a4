// What the engine shares among clients, tried over real sockets against the real engine: the budget
// of bytes in flight (bodies, answers, the small-body reserve) and the live-event sessions. A
// client that holds much, or holds on, gives way to one below its share.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "api/http/http_server.h"
#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"
#include "support/process.h"
#include "support/raw_socket.h"
#include "support/test_support.h"

namespace mnera::test {
namespace {

constexpr std::size_t FAIR_MiB = 1024 * 1024;

// Sends `body` after `head` on `socket` at about `bytes_per_second`, a piece every 50 ms, until it
// is sent, the peer stops taking it or `stop` is set.
void send_paced(RawSocket& socket, const std::string& head, const std::string& body, std::size_t bytes_per_second,
                const std::atomic<bool>& stop) {
  if (!socket.send_all(head)) return;
  const std::size_t piece = std::max<std::size_t>(bytes_per_second / 20, 1);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < body.size() && !stop; sent += piece) {
    if (!socket.send_all(std::string_view(body).substr(sent, piece))) return;
    next += std::chrono::milliseconds(50);
    std::this_thread::sleep_until(next);
  }
}

// Paced senders on threads of their own, stopped and joined however the test ends.
struct PacedSenders {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  void add(RawSocket& socket, std::string body, std::size_t bytes_per_second) {
    threads.emplace_back([this, &socket, body = std::move(body), bytes_per_second] {
      send_paced(socket, "", body, bytes_per_second, stop);
    });
  }
  void join() {
    stop = true;
    for (auto& thread : threads) thread.join();
    threads.clear();
  }
  ~PacedSenders() { join(); }
};

TEST(FairShares, TheSmallBodyReserveIsGivenBack) {
  // 8 MiB in flight: 6 MiB for bulk holders, 2 MiB kept for small bodies.
  EngineProcess engine({.env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(8 * FAIR_MiB)}}});
  const std::uint16_t port = engine.port();
  // Bulk bodies whose heads are read and that bring nothing: each is something to cut that gives
  // nothing back (one for every piece the later upload is read in).
  std::vector<std::unique_ptr<RawSocket>> empty;
  for (int i = 0; i < 600; ++i) {
    empty.push_back(std::make_unique<RawSocket>(port));
    ASSERT_TRUE(empty.back()->send_all(post_head(port, "/api/v1/recall", FAIR_MiB)));
  }
  ASSERT_TRUE(wait_until([&] { return all_read_by_server(port); }, std::chrono::seconds(30)));
  // One upload holds half of the bulk part; another brings more than the rest and holds.
  RawSocket holder(port);
  ASSERT_TRUE(holder.send_all(post_head(port, "/api/v1/recall", 4 * FAIR_MiB) + std::string(3 * FAIR_MiB, ' ')));
  ASSERT_TRUE(wait_until([&] { return all_read_by_server(port); }, std::chrono::seconds(30)));
  RawSocket grower(port);
  ASSERT_TRUE(grower.send_all(post_head(port, "/api/v1/recall", 5 * FAIR_MiB + 1) + std::string(5 * FAIR_MiB, ' ')));
  ASSERT_TRUE(wait_until([&] { return all_read_by_server(port); }, std::chrono::seconds(30)));
  // However the holders were cut, the reserve is whole: a small request is served.
  HttpReply small = post_json(port, "/api/v1/recall", {{"query", "anything"}});
  EXPECT_EQ(small.status, 200) << small.body;
}

TEST(FairShares, LiveSessionsAreSharedByClient) {
  EngineProcess engine;
  const std::size_t bound = ServerOptions{}.max_live_sessions;
  const std::uint16_t port = engine.port();
  // One client takes every place and keeps it (its sessions answer pings).
  std::vector<std::unique_ptr<RawSocket>> hostile;
  for (std::size_t i = 0; i < bound; ++i) {
    hostile.push_back(std::make_unique<RawSocket>(port));
    ASSERT_TRUE(hostile.back()->send_all(handshake_head(port, "X-Agent-Id: hostile\r\n")));
    ASSERT_TRUE(hostile.back()->read_until("\r\n\r\n", std::chrono::seconds(10))) << "session " << i;
    ASSERT_EQ(status_of(hostile.back()->received()), 101) << "session " << i;
  }
  // The holder's own newcomer is refused: it holds more than its share already.
  RawSocket more(port);
  ASSERT_TRUE(more.send_all(handshake_head(port, "X-Agent-Id: hostile\r\n")));
  ASSERT_TRUE(more.read_until("\r\n\r\n", std::chrono::seconds(10)));
  EXPECT_EQ(status_of(more.received()), 503) << more.received();
  // Another client, below its share, gets the place of the holder's oldest session.
  std::vector<std::unique_ptr<RawSocket>> others;
  for (const char* other : {"X-Agent-Id: desktop\r\n", "X-Agent-Id: watcher\r\n"}) {
    SCOPED_TRACE(other);
    auto& newcomer = *others.emplace_back(std::make_unique<RawSocket>(port));
    ASSERT_TRUE(newcomer.send_all(handshake_head(port, other)));
    ASSERT_TRUE(newcomer.read_until("\r\n\r\n", std::chrono::seconds(10)));
    EXPECT_EQ(status_of(newcomer.received()), 101) << newcomer.received();
  }
  EXPECT_TRUE(hostile[0]->closed_by_peer(std::chrono::seconds(10)));
  EXPECT_TRUE(hostile[1]->closed_by_peer(std::chrono::seconds(10)));
}

TEST(FairShares, AnswersAndImportsMakeRoomByCuttingBodiesOfClientsBeyondTheirShare) {
  ModelStandin standin;
  // 80 MiB in flight: 60 MiB for bulk holders, 15 MiB of it for unread answers.
  EngineProcess engine({.tollvex_endpoint_file = standin.endpoint_file(),
                        .env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(80 * FAIR_MiB)}}});
  const std::uint16_t port = engine.port();
  for (int i = 0; i < 8; ++i) {
    std::string content = "memory " + std::to_string(i) + " " + std::string(512 * 1024, static_cast<char>('a' + i));
    ASSERT_EQ(post_json(port, "/api/v1/remember", {{"content", content}, {"type", "fact"}}).status, 200);
  }
  HttpReply exported = http_call(port, "POST", "/api/v1/export", {}, "{}");
  ASSERT_EQ(exported.status, 200);
  const std::string boundary = "fair-shares";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mnerapack\"\r\n\r\n" +
                           exported.body + "\r\n--" + boundary + "--\r\n";
  Headers form_headers;
  form_headers.set("content-type", "multipart/form-data; boundary=" + boundary);
  // One client's two uploads hold 56 MiB and then bring 4 KB a second each, above the pace floor.
  std::vector<std::unique_ptr<RawSocket>> uploads;
  PacedSenders senders;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<RawSocket>(port));
    ASSERT_TRUE(uploads.back()->send_all(post_head(port, "/api/v1/recall", 30 * FAIR_MiB, "X-Agent-Id: hostile\r\n") +
                                         std::string(28 * FAIR_MiB, ' ')));
  }
  ASSERT_TRUE(wait_until([&] { return all_read_by_server(port); }, std::chrono::seconds(30)));
  for (auto& upload : uploads) senders.add(*upload, std::string(FAIR_MiB, ' '), 4000);
  // A dry-run import for another client takes what it will hold through the import queue: the
  // uploads' client is the one beyond its share, and its largest upload gives way.
  HttpReply imported = http_call(port, "POST", "/api/v1/import?dry_run=true", form_headers, form);
  EXPECT_EQ(imported.status, 200) << imported.body.substr(0, 300);
  // A page of about 4 MB for the same client is answered too.
  HttpReply page = http_call(port, "GET", "/api/v1/memories?page_size=8");
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);
  EXPECT_GT(page.body.size(), 4 * FAIR_MiB);
  senders.join();
  ASSERT_TRUE(uploads[0]->read_until("\r\n\r\n", std::chrono::seconds(30))) << uploads[0]->received();
  EXPECT_EQ(status_of(uploads[0]->received()), 408) << uploads[0]->received();
  EXPECT_NE(uploads[0]->received().find("fair share"), std::string::npos) << uploads[0]->received();
}

TEST(FairShares, AnHonestUploadCompletesBesideHostileHolders) {
  // 24 MiB in flight: 18 MiB for bulk holders.
  EngineProcess engine({.env = {{"MNERA_MAX_BYTES_IN_FLIGHT", std::to_string(24 * FAIR_MiB)}}});
  const std::uint16_t port = engine.port();
  // Two holders bring 8 MiB at once, then 150 KB a second each, well above the pace floor.
  std::vector<std::unique_ptr<RawSocket>> hostile;
  PacedSenders senders;
  for (int i = 0; i < 2; ++i) {
    hostile.push_back(std::make_unique<RawSocket>(port));
    ASSERT_TRUE(
        hostile.back()->send_all(post_head(port, "/api/v1/recall", 17 * FAIR_MiB) + std::string(8 * FAIR_MiB, ' ')));
  }
  ASSERT_TRUE(wait_until([&] { return all_read_by_server(port); }, std::chrono::seconds(30)));
  for (auto& socket : hostile) senders.add(*socket, std::string(9 * FAIR_MiB, ' '), 150000);
  // An honest client uploads a 1 MiB body at 1 Mbit/s meanwhile: the budget runs short while it
  // is on its way, and it holds the least.
  const std::string body = R"({"query":"anything","pad":")" + std::string(FAIR_MiB, 'p') + "\"}";
  RawSocket honest(port);
  const std::atomic<bool> never{false};
  send_paced(honest, post_head(port, "/api/v1/recall", body.size()), body, 125000, never);
  const bool answered = honest.read_until("\r\n\r\n", std::chrono::seconds(60));
  senders.join();
  ASSERT_TRUE(answered) << honest.received();
  EXPECT_EQ(status_of(honest.received()), 200) << honest.received().substr(0, 400);
  // The budget did run short: a holder was cut to make room.
  bool cut = false;
  for (auto& socket : hostile) {
    socket->read_until("\r\n\r\n", std::chrono::seconds(1));
    cut = cut || status_of(socket->received()) == 408;
  }
  EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace mnera::test
