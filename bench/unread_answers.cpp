// Memory that answers nobody reads make the engine hold. It starts the model stand-in and the
// engine on a fresh data folder, remembers --memories memories of --kib KiB each into the default
// project (one page of GET /api/v1/memories then holds them all), and opens --clients connections
// that each ask for that page, read the head of the answer and never read on. It prints the
// engine's peak resident memory before and after, the size of one answer, and how many of the
// clients had their connection cut while they held it. With --at-once 1 every client sends its
// request before any waits for its answer's head, so that the answers are made side by side. It
// asserts nothing.
//
//   bench_unread_answers [--clients 150] [--memories 17] [--kib 512] [--at-once 1] [--engine PATH]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/raw_socket.h"

namespace {

using namespace mnera;
using namespace mnera::test;
using namespace mnera::bench;

struct Options {
  int clients = 150;
  int memories = 17;
  int kib = 512;
  bool at_once = false;
  std::string engine;
};

Options parse_options(int argc, char** argv) {
  Options o;
  read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--clients") {
      o.clients = std::max(1, std::stoi(value));
    } else if (flag == "--memories") {
      o.memories = std::clamp(std::stoi(value), 1, 200);
    } else if (flag == "--kib") {
      o.kib = std::max(1, std::stoi(value));
    } else if (flag == "--at-once") {
      o.at_once = value != "0" && value != "false";
    } else if (flag == "--engine") {
      o.engine = value;
    } else {
      return false;
    }
    return true;
  });
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  ModelStandin standin(bench_standin_options());
  EngineProcess engine(bench_engine_options(standin, o.engine));
  const std::uint16_t port = engine.port();
  HttpConnection setup(port);
  for (int i = 0; i < o.memories; ++i) {
    std::string content = "memory " + std::to_string(i) + " " +
                          std::string(static_cast<std::size_t>(o.kib) * 1024, static_cast<char>('a' + i % 26));
    HttpReply reply =
        setup.call("POST", "/api/v1/remember", json_headers(), json{{"content", content}, {"type", "fact"}}.dump());
    if (reply.status != 200) {
      std::fprintf(stderr, "remember failed: %d %s\n", reply.status, reply.body.substr(0, 200).c_str());
      return 1;
    }
  }
  const std::string target = "/api/v1/memories?page_size=" + std::to_string(o.memories);
  HttpReply whole = setup.call("GET", target);
  const double before = peak_rss_mib(engine.pid());
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawSocket>> clients;
  int answered = 0;
  const auto start = Clock::now();
  for (int i = 0; i < o.clients; ++i) {
    auto client = std::make_unique<RawSocket>(port, 4096);
    bool sent = client->send_all(request);
    if (!o.at_once && sent && client->read_until("\r\n\r\n", std::chrono::seconds(60)) &&
        status_of(client->received()) == 200)
      ++answered;
    clients.push_back(std::move(client));
  }
  if (o.at_once) {
    for (auto& client : clients) {
      if (client->read_until("\r\n\r\n", std::chrono::seconds(60)) && status_of(client->received()) == 200) ++answered;
    }
  }
  const double asked_ms = ms_since(start);
  const double after = peak_rss_mib(engine.pid());
  int cut = 0;
  for (auto& client : clients) {
    if (client->closed_by_peer(std::chrono::milliseconds(200))) ++cut;
  }
  std::printf("unread answers: %d clients, one answer %.1f MB (%d memories of %d KiB), %d answered 200 in %.0f ms\n",
              o.clients, static_cast<double>(whole.body.size()) / 1e6, o.memories, o.kib, answered, asked_ms);
  std::printf("engine peak RSS: %.0f MiB before, %.0f MiB after (+%.0f MiB); connections cut while unread: %d\n",
              before, after, after - before, cut);
  return 0;
}
