// A plain blocking TCP connection to a local server, for tests whose clients misbehave on purpose:
// heads and bodies sent in pieces or never finished, answers never read.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mnera::test {

class RawSocket {
 public:
  // Connects to 127.0.0.1:`port`; `receive_buffer` fixes the socket's receive buffer first (a
  // small one makes a client that does not read stall the server's writes soon). Throws
  // std::runtime_error when the connection fails.
  explicit RawSocket(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Sends all of `bytes`; false once the peer has closed or reset the connection.
  bool send_all(std::string_view bytes);
  // Reads until `text` has arrived (true) or the connection ends or `timeout` passes (false).
  bool read_until(std::string_view text, std::chrono::milliseconds timeout);
  // True when the peer ends the connection (EOF or reset) within `timeout`; what it sends before
  // is kept.
  bool closed_by_peer(std::chrono::milliseconds timeout);
  const std::string& received() const { return received_; }
  int fd() const { return fd_; }

 private:
  // One read; false on timeout or when the connection has ended.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string received_;
  bool ended_ = false;
};

// The status code of the first answer (HTTP/1.x) in `raw`, 0 when there is none.
int status_of(const std::string& raw);

// The head of a WebSocket handshake to the engine on `port`, with `extra` header lines, ended.
std::string handshake_head(std::uint16_t port, const std::string& extra = "");
// The head of a JSON POST to `target` declaring `length` bytes, with `extra` header lines, ended.
std::string post_head(std::uint16_t port, const std::string& target, std::size_t length, const std::string& extra = "");
// True when no connection to local `port` has bytes the server has not read yet (the kernel's
// receive queues, /proc/net/tcp); the listening socket itself is left out.
bool all_read_by_server(std::uint16_t port);

}  // namespace mnera::test
