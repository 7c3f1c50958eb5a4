#include "support/canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "core/config.h"
#include "support/fuzz_support.h"

namespace mnera::fuzz {

namespace {

// Most request bytes read before the answer; the clients under test send small requests.
constexpr std::size_t MAX_REQUEST_BYTES = 16u * 1024 * 1024;

// The Content-Length of a request head, 0 when absent or unreadable.
std::size_t declared_length(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t value = 0;
  for (std::size_t i = at + 17; i < lower.size() && lower[i] != '\r'; ++i) {
    if (std::isdigit(static_cast<unsigned char>(lower[i])))
      value = std::min<std::size_t>(value * 10 + (lower[i] - '0'), MAX_REQUEST_BYTES);
  }
  return value;
}

void set_receive_timeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

CannedServer::CannedServer(std::string unix_socket) : unix_socket_(std::move(unix_socket)) {
  if (unix_socket_.empty()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("canned server: cannot bind a loopback port");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  } else {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (unix_socket_.size() >= sizeof address.sun_path) throw std::runtime_error("canned server: socket path too long");
    std::memcpy(address.sun_path, unix_socket_.c_str(), unix_socket_.size() + 1);
    ::unlink(unix_socket_.c_str());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("canned server: cannot bind " + unix_socket_);
  }
  if (::listen(listener_, 64) != 0) throw std::runtime_error("canned server: cannot listen");
  thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  if (!unix_socket_.empty()) ::unlink(unix_socket_.c_str());
}

void CannedServer::set_answers(std::vector<std::string_view> answers) {
  std::lock_guard lock(mutex_);
  answers_.assign(answers.begin(), answers.end());
  next_ = 0;
}

std::string CannedServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CannedServer::serve() {
  for (;;) {
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    answer_one(connection);
    ::close(connection);
  }
}

void CannedServer::answer_one(int connection) {
  // A client that sends nothing for this long is answered anyway.
  set_receive_timeout(connection, 5);
  std::string request;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos && request.size() < MAX_REQUEST_BYTES) {
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
    head_end = request.find("\r\n\r\n");
  }
  if (head_end != std::string::npos) {
    std::size_t wanted = head_end + 4 + declared_length(std::string_view(request).substr(0, head_end + 2));
    while (request.size() < wanted) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string answer;
  {
    std::lock_guard lock(mutex_);
    if (!answers_.empty()) answer = answers_[std::min(next_++, answers_.size() - 1)];
  }
  std::size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(connection, SHUT_WR);
  // Unread bytes would turn the close into a reset that may cut the answer short.
  while (::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

CannedService& canned_service() {
  static CannedService* service = [] {
    isolate_environment();
    auto* made = new CannedService;
    made->settings = std::make_shared<MneraEngineSettings>(MneraEngineSettings::load());
    return made;
  }();
  return *service;
}

}  // namespace mnera::fuzz
