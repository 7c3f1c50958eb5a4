// A TCP relay in front of the test database that, once armed, breaks the first connection that
// carries a COMMIT in one of the ways a network or a server breaks: the answer lost after the
// server made the commit, the COMMIT lost before the server had it, an outage that begins with the
// lost answer (every connection cut, new ones refused until told), or a path that goes silent
// (nothing forwarded any more, nothing closed). Other connections, and all traffic before it is
// armed, are relayed as they are.
#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mnera::test {

class CommitCutter {
 public:
  enum class Cut {
    after_the_server_has_it,
    before_the_server_has_it,
    // The server makes the commit, its answer is lost, and from then on Postgres cannot be reached:
    // every relayed connection is cut and new ones are refused until stop_refusing().
    after_the_server_has_it_then_refuse,
    // Neither the COMMIT nor anything after it is forwarded on that connection, which stays open.
    silent,
  };

  // Listens on a free loopback port; `database_url` names the database on 127.0.0.1:PORT.
  explicit CommitCutter(const std::string& database_url);
  ~CommitCutter();
  CommitCutter(const CommitCutter&) = delete;

  // The database URL through the relay.
  const std::string& url() const { return url_; }
  // Arms the cut for the COMMIT that follows the next `commits_first` ones.
  void arm(Cut cut, int commits_first = 0);
  // Whether the armed cut has happened.
  bool cut_made() const { return done_; }
  // New connections are relayed again.
  void stop_refusing() { refusing_ = false; }

 private:
  using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;

  void accept();
  // Cuts every relayed connection (an outage).
  void cut_everything();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short upstream_port_ = 0;
  std::string url_;
  std::atomic<bool> armed_{false};
  std::atomic<int> commits_to_pass_{0};
  std::atomic<Cut> cut_{Cut::after_the_server_has_it};
  std::atomic<bool> done_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Socket> sockets_;  // guarded by mutex_
  std::vector<std::thread> relays_;
  std::thread accepting_;
};

}  // namespace mnera::test
