#include "support/nats_server.h"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

namespace mnera::test {

std::optional<std::string> nats_server_program() { return installed_program("nats-server"); }

NatsServer::NatsServer(std::string program) : program_(std::move(program)) { start(); }

NatsServer::~NatsServer() {
  if (process_) process_->stop();
}

void NatsServer::start() {
  ProcessOptions options;
  // Port -1: the server picks a free one, and keeps it on a restart.
  options.argv = {
      program_, "-a", "127.0.0.1", "-p", port_ ? std::to_string(port_) : "-1", "-js", "-sd", store_.file("jetstream")};
  options.stdout_mode = Output::discard;
  options.stderr_mode = Output::capture;
  process_.emplace(Process::spawn(std::move(options)));
  static const std::regex listening(R"(Listening for client connections on 127\.0\.0\.1:(\d+))");
  std::smatch match;
  bool up = wait_until(
      [&] {
        auto text = process_->stderr_text();
        return (std::regex_search(text, match, listening) && text.find("Server is ready") != std::string::npos) ||
               !process_->running();
      },
      std::chrono::seconds(20));
  auto text = process_->stderr_text();
  if (!up || !std::regex_search(text, match, listening) || !process_->running()) {
    throw std::runtime_error("nats-server did not start:\n" + text);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

void NatsServer::stop() {
  if (process_) process_->stop();
  process_.reset();
}

std::string NatsServer::log() const { return process_ ? process_->stderr_text() : std::string(); }

}  // namespace mnera::test
