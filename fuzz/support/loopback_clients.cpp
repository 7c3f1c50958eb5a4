#include "support/loopback_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "support/fuzz_support.h"

namespace mnera::fuzz {

namespace {

struct Client {
  int fd = -1;
  std::string_view bytes;
  std::size_t sent = 0;
  bool half_closed = false;
  bool done = false;
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS))
    finding("cannot connect to the engine's server");
  return fd;
}

}  // namespace

void send_on_connections(std::uint16_t port, const std::vector<std::string_view>& parts) {
  std::vector<Client> clients;
  for (std::string_view part : parts) clients.push_back(Client{connect_to(port), part});
  std::vector<pollfd> polls(clients.size());
  char buffer[65536];
  for (;;) {
    std::size_t open = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      if (!c.done && c.sent == c.bytes.size() && !c.half_closed) {
        ::shutdown(c.fd, SHUT_WR);
        c.half_closed = true;
      }
      polls[i] = pollfd{c.done ? -1 : c.fd, static_cast<short>(POLLIN | (c.half_closed ? 0 : POLLOUT)), 0};
      if (!c.done) ++open;
    }
    if (open == 0) break;
    if (::poll(polls.data(), polls.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short events = polls[i].revents;
      if (c.done || events == 0) continue;
      if (events & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          c.done = true;
          continue;
        }
      }
      if (!c.half_closed && (events & POLLOUT)) {
        ssize_t n = ::send(c.fd, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) c.sent = c.bytes.size();  // read what is left
      }
    }
  }
  for (Client& c : clients) ::close(c.fd);
}

}  // namespace mnera::fuzz
