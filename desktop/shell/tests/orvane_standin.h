// The assistant-engine stand-in (sidecars/orvane-standin) and other small Node servers for the
// shell's tests: started as children, their address read from the "Listening on URL" line.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace mnera::shell::test_orvane {

// Waits for the child's "Listening on URL" line and answers URL ("" when it never came).
inline std::string listening_url(test::Process& process) {
  const bool up = test::wait_until([&] { return process.stdout_text().find("Listening on ") != std::string::npos; },
                                   std::chrono::seconds(20));
  EXPECT_TRUE(up) << process.stdout_text();
  if (!up) return "";
  const std::string out = process.stdout_text();
  const auto at = out.find("Listening on ") + 13;
  return out.substr(at, out.find('\n', at) - at);
}

// The stand-in with `args` (e.g. "--port", "0"), and its base URL once it listens.
inline std::pair<test::Process, std::string> start_standin(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node", MNERA_SOURCE_DIR "/sidecars/orvane-standin/index.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = test::Process::spawn({.argv = argv});
  std::string url = listening_url(process);
  return {std::move(process), std::move(url)};
}

// Binds 127.0.0.1:`port` (0: any free port) and releases it; answers the port, or 0 when taken.
inline int bind_loopback_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace mnera::shell::test_orvane
