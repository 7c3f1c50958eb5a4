// A loopback port that accepts connections and answers nothing (a service that hangs), for tests
// of what waits on one.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace mnera::test {

// A loopback port that accepts connections and answers nothing, until it is dropped.
class SilentPeer {
 public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  std::uint16_t port() const { return port_; }
  // Waits for a connection and keeps it open without answering; false when `timeout` passes first.
  bool wait_for_caller(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }
  // Closes the connections taken so far, so the caller's request fails at once.
  void hang_up() {
    for (int fd : accepted_) ::close(fd);
    accepted_.clear();
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace mnera::test
