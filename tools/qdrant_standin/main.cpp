// mnera-qdrant-standin: an in-memory stand-in for the Qdrant server, for tests.
//
//   mnera-qdrant-standin [--host 127.0.0.1] [--port 0] [--control]
//
// Once listening it prints "listening on <base URL>"; SIGINT or SIGTERM ends it. See README.md.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <iostream>
#include <thread>
#include <vector>

#include "http_serve.h"
#include "options.h"
#include "service.h"

namespace asio = boost::asio;

namespace {

standin::CommonOptions parse_options(int argc, char** argv) {
  standin::CommonOptions o;
  standin::read_options(argc, argv, "mnera-qdrant-standin",
                        "usage: mnera-qdrant-standin [--host ADDR] [--port N] [--control]\n",
                        "an in-memory stand-in for the Qdrant server", o);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  standin::CommonOptions options = parse_options(argc, argv);
  try {
    qdrant_standin::Service service(options.control);
    asio::io_context io;
    std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), options.port),
                                     /*reuse_address=*/true);
    std::cout << "listening on " << standin::base_url(acceptor.local_endpoint()) << std::endl;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    standin::Handler handler = [&service](const standin::Request& request) { return service.handle(request); };
    asio::co_spawn(io, standin::serve(acceptor, std::move(handler)), asio::detached);
    // Connections are served on a few threads, as a real server answers several clients at once.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mnera-qdrant-standin: " << e.what() << "\n";
    return 1;
  }
}
