// CPU time the engine spends per request against a floor: a bare Boost.Beast server on one thread
// that answers every request with its own body, driven by the same clients with the same requests.
// It starts the model stand-in and the engine on a fresh data folder, fills --memories memories,
// then times --requests remembers and --requests recalls from --clients keep-alive connections,
// and reads the engine process's CPU time (all its threads, /proc/<pid>/stat) before and after
// each; the echo server's CPU is its thread's own clock. It prints its figures and asserts nothing.
//
//   bench_cpu_per_request [--memories 1000] [--clients 8] [--requests 2000] [--engine PATH]
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench_support.h"

namespace {

using namespace mnera;
using namespace mnera::test;
using namespace mnera::bench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Options {
  int memories = 1000;
  int clients = 8;
  int requests = 2000;
  std::string engine;
};

Options parse_options(int argc, char** argv) {
  Options o;
  read_flags(argc, argv, [&](const std::string& flag, const std::string& value) {
    if (flag == "--memories") {
      o.memories = std::max(1, std::stoi(value));
    } else if (flag == "--clients") {
      o.clients = std::max(1, std::stoi(value));
    } else if (flag == "--requests") {
      o.requests = std::max(1, std::stoi(value));
    } else if (flag == "--engine") {
      o.engine = value;
    } else {
      return false;
    }
    return true;
  });
  return o;
}

// User plus system CPU seconds of every thread of process `pid` so far.
double process_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold blanks) start after its closing parenthesis;
  // utime and stime are fields 14 and 15, the 12th and 13th after it.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) rest >> field;
  long long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The floor: one thread, one io_context, a coroutine per connection reading requests and answering
// each with status 200 and the request's body as JSON, keep-alive.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  double cpu_seconds() const { return thread_cpu_seconds(clock_); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(socket, buffer, req, asio::use_awaitable);
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(req.body());
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::use_awaitable);
        if (!res.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // the client went away
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  clockid_t clock_{};
};

// `requests` calls from `clients` threads; `body(i)` is request i's JSON. Returns the failures.
int drive(std::uint16_t port, int clients, int requests, const char* target,
          const std::function<std::string(int, TextMaker&)>& body) {
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      TextMaker maker(static_cast<std::uint64_t>(7000 + c));
      HttpConnection conn(port);
      for (int i = next++; i < requests; i = next++) {
        if (conn.call("POST", target, json_headers(), body(i, maker)).status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed;
}

std::string remember_body(int i, TextMaker& maker) {
  return json{{"content", maker.sentence(12) + " cpu" + std::to_string(i)}, {"type", "fact"}}.dump();
}

std::string recall_body(int, TextMaker& maker) { return json{{"query", maker.sentence(6)}, {"limit", 10}}.dump(); }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o = parse_options(argc, argv);
  std::printf("\n== %d memories, %d clients, %d requests of each kind ==\n", o.memories, o.clients, o.requests);

  EchoServer echo;
  struct Kind {
    const char* name;
    const char* target;
    std::string (*body)(int, TextMaker&);
  };
  const Kind kinds[] = {{"remember", "/api/v1/remember", remember_body}, {"recall", "/api/v1/recall", recall_body}};
  double echo_cpu[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    double before = echo.cpu_seconds();
    int failed = drive(echo.port(), o.clients, o.requests, kinds[k].target, kinds[k].body);
    echo_cpu[k] = (echo.cpu_seconds() - before) / o.requests;
    std::printf("echo floor, %s-sized requests: %.1f us CPU per request (%d failed)\n", kinds[k].name,
                echo_cpu[k] * 1e6, failed);
  }

  ModelStandin standin(bench_standin_options());
  EngineProcess engine(bench_engine_options(standin, o.engine));
  int failures = 0;
  fill(engine.port(), o.memories, o.clients, failures);
  for (int k = 0; k < 2; ++k) {
    double before = process_cpu_seconds(engine.pid());
    auto start = Clock::now();
    int failed = drive(engine.port(), o.clients, o.requests, kinds[k].target, kinds[k].body);
    double seconds = ms_since(start) / 1000.0;
    double per = (process_cpu_seconds(engine.pid()) - before) / o.requests;
    std::printf("engine %s: %.1f us CPU per request, %.1f requests/s (%d failed); %.1fx the echo floor\n",
                kinds[k].name, per * 1e6, o.requests / seconds, failed, echo_cpu[k] > 0 ? per / echo_cpu[k] : 0.0);
  }
  engine.stop();
  return 0;
}
