#include "support/redis_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace mnera::test {

namespace {

// A loopback port that the system handed out a moment ago (redis-server cannot pick one itself).
std::uint16_t ephemeral_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

std::optional<std::string> redis_server_program() { return installed_program("redis-server"); }

RedisServer::RedisServer(std::string program) : program_(std::move(program)) { start(); }

RedisServer::~RedisServer() {
  if (process_) process_->stop();
}

void RedisServer::start() {
  const bool first = port_ == 0;
  // A port taken by someone else between the pick and the bind: pick again (first start only).
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (first) port_ = ephemeral_port();
    ProcessOptions options;
    options.argv = {program_, "--bind", "127.0.0.1",    "--port", std::to_string(port_), "--dir", dir_.path().string(),
                    "--save", "",       "--appendonly", "no",     "--daemonize",         "no"};
    options.stdout_mode = Output::capture;
    options.stderr_mode = Output::capture;
    process_.emplace(Process::spawn(std::move(options)));
    bool up = wait_until(
        [&] {
          return process_->stdout_text().find("Ready to accept connections") != std::string::npos ||
                 !process_->running();
        },
        std::chrono::seconds(20));
    if (up && process_->running()) return;
    std::string log = process_->stdout_text() + process_->stderr_text();
    process_->stop();
    process_.reset();
    if (!first || attempt == 2) throw std::runtime_error("redis-server did not start:\n" + log);
  }
}

void RedisServer::stop() {
  if (process_) process_->stop();
  process_.reset();
}

}  // namespace mnera::test
