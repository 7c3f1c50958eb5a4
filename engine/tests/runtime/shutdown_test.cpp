// Long blocking work in the real engine program: onboarding scans that fill the blocking pool
// must neither hold up checkpoints nor the engine's stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/silent_peer.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace mnera::test {
namespace {

// An engine whose start-up probes `peer` (and waits for it), started without waiting to listen.
EngineProcessOptions probing(const SilentPeer& peer) {
  EngineProcessOptions options;
  options.env["MNERA_DISCOVERY_PEERS"] = "silent-peer=" + std::to_string(peer.port());
  options.env["MNERA_DISCOVERY_GATEWAY_HOST"] = "127.0.0.1";
  options.wait_until_listening = false;
  return options;
}

// Reports which of a set of folders have been opened (listed) since it was made.
class FolderOpenWatch {
 public:
  explicit FolderOpenWatch(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    for (std::size_t i = 0; i < folders.size(); ++i) {
      int wd = ::inotify_add_watch(fd_, folders[i].c_str(), IN_OPEN);
      if (wd < 0) throw std::runtime_error("inotify_add_watch failed");
      index_[wd] = i;
    }
  }
  ~FolderOpenWatch() { ::close(fd_); }
  FolderOpenWatch(const FolderOpenWatch&) = delete;

  // Waits until every folder has been opened at least once; false when `timeout` passes first.
  bool wait_all_opened(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (opened_.size() < index_.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (auto it = index_.find(event->wd); it != index_.end()) opened_.insert(it->second);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
  std::map<int, std::size_t> index_;
  std::set<std::size_t> opened_;
};

// A folder of many sub-folders, in memory where the machine offers it (removing tens of thousands
// of folders from a disk can take a minute), removed at destruction.
class WideTree {
 public:
  explicit WideTree(int folders) {
    fs::path parent = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (parent / "mnera-wide-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    for (int i = 0; i < folders; ++i) fs::create_directory(path_ / std::to_string(i));
  }
  ~WideTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WideTree(const WideTree&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(EngineShutdown, LongScansNeitherHoldUpCheckpointsNorTheStop) {
  EngineProcess engine;
  ASSERT_EQ(http_call(engine.port(), "GET", "/api/v1/status").status, 200);
  // A wide folder tree, walked over and over by each scan (through a short link in the engine's
  // working folder): minutes of work that finds nothing.
  const fs::path home = engine.home_dir();
  WideTree wide(20000);
  fs::create_directory_symlink(wide.path(), home / "w");
  std::string walks;
  for (int i = 0; i < 2000; ++i) walks += "&path=w";
  // Each scan begins with a folder of its own, whose listing tells that the scan is running. The
  // blocking pool has four threads: four scans fill it.
  constexpr int SCANS = 4;
  std::vector<fs::path> gates;
  for (int i = 0; i < SCANS; ++i) {
    gates.push_back(home / ("gate" + std::to_string(i)));
    fs::create_directories(gates.back());
  }
  FolderOpenWatch watch(gates);
  std::vector<std::unique_ptr<HttpConnection>> scans;
  for (int i = 0; i < SCANS; ++i) {
    scans.push_back(std::make_unique<HttpConnection>(engine.port()));
    scans.back()->send_raw("GET /api/v1/onboarding/scan?path=gate" + std::to_string(i) + walks +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ASSERT_TRUE(watch.wait_all_opened(std::chrono::seconds(30))) << "the scans did not start";

  // A checkpoint answers while every pool thread is scanning (the client waits 10 seconds at most).
  HttpReply checkpoint;
  try {
    checkpoint = http_call(engine.port(), "POST", "/api/v1/maintenance/checkpoint");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "no checkpoint answer while scans run: " << e.what();
  }
  EXPECT_EQ(checkpoint.status, 200) << checkpoint.body;

  // The stop ends the scans: each answers that the server is stopping, and the engine exits.
  ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
  for (auto& scan : scans) {
    try {
      HttpReply reply = scan->read_reply();
      EXPECT_EQ(reply.status, 503);
      EXPECT_EQ(reply.body, R"({"detail":"Server is stopping"})");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a scan was not answered at the stop: " << e.what();
    }
  }
  auto ended = engine.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value()) << "the engine did not stop while scans ran";
  EXPECT_TRUE(ended->ok()) << "exited=" << ended->exited << " code=" << ended->code << " signal=" << ended->signal
                           << "\n"
                           << engine.stderr_text();
}

// A supervisor may stop the engine at any moment of its start-up: the stop is caught from the
// start and ends in a clean shutdown, never in the signal's default action.
TEST(EngineShutdown, AStopDuringStartUpEndsInACleanShutdown) {
  // Start-up waits for the peers it probes: a silent one holds it up until it hangs up.
  SilentPeer peer;
  EngineProcess engine(probing(peer));
  ASSERT_TRUE(peer.wait_for_caller(std::chrono::seconds(60))) << "the engine probed no peer\n" << engine.stderr_text();

  ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
  peer.hang_up();
  auto ended = engine.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the engine did not stop after a stop during start-up";
  EXPECT_TRUE(ended->ok()) << "exited=" << ended->exited << " code=" << ended->code << " signal=" << ended->signal
                           << "\n"
                           << engine.stderr_text();
  const std::string said = engine.stdout_text() + engine.stderr_text();
  EXPECT_NE(said.find("shutting down"), std::string::npos) << said;
}

// A stop while start-up waits for a peer that never answers ends the engine within 2 s: the probe
// is cancelled, not waited out.
TEST(EngineShutdown, AStopWhileStartUpWaitsForASilentPeerEndsTheEngineWithinTwoSeconds) {
  SilentPeer peer;
  EngineProcess engine(probing(peer));
  ASSERT_TRUE(peer.wait_for_caller(std::chrono::seconds(60))) << "the engine probed no peer\n" << engine.stderr_text();

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
  auto ended = engine.wait_for(std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - stopped;
  ASSERT_TRUE(ended.has_value()) << engine.stderr_text();
  EXPECT_TRUE(ended->ok()) << engine.stderr_text();
  EXPECT_LT(took, std::chrono::seconds(2)) << engine.stderr_text();
  EXPECT_EQ(engine.stdout_text().find("Listening on"), std::string::npos) << "it served after the stop";
}

}  // namespace
}  // namespace mnera::test
