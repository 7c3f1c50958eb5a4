// A server that answers connections with bytes set beforehand, whatever was asked: the answers of
// another service (the local model, Qdrant, the Docker daemon) exactly as a fuzz input has them.
// It reads each request's head and declared body, writes the answer and closes the connection.
// Runs on a thread of its own until destroyed.
#pragma once
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mnera {
struct MneraEngineSettings;
}

namespace mnera::fuzz {

class CannedServer {
 public:
  // Listens on a free loopback TCP port, or on the Unix socket at `unix_socket` when given.
  explicit CannedServer(std::string unix_socket = {});
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  // The answers of the next connections, in order; the last one is given to every connection
  // after it.
  void set_answers(std::vector<std::string_view> answers);
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" of a TCP server.
  std::string base_url() const;

 private:
  void serve();
  void answer_one(int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string unix_socket_;
  std::mutex mutex_;
  std::vector<std::string> answers_;  // guarded by mutex_
  std::size_t next_ = 0;              // guarded by mutex_
  std::thread thread_;
};

// A canned server on a loopback port, the event loop its client runs on, and the engine's settings
// as isolate_environment leaves them: what a target needs to feed a client another service's
// answers. Made on first use; lives as long as the process.
struct CannedService {
  boost::asio::io_context io;
  CannedServer server;
  std::shared_ptr<MneraEngineSettings> settings;
};
CannedService& canned_service();

}  // namespace mnera::fuzz
