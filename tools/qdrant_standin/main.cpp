// mnera-qdrant-standin: an in-memory stand-in for the Qdrant server, for tests.
//
//   mnera-qdrant-standin [--host 127.0.0.1] [--port 0] [--control]
//
// Once listening it prints "listening on <base URL>"; SIGINT or SIGTERM ends it. See README.md.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <iostream>

#include "http_serve.h"
#include "service.h"

namespace asio = boost::asio;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  bool control = false;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "mnera-qdrant-standin: " << problem << "\n"
            << "usage: mnera-qdrant-standin [--host ADDR] [--port N] [--control]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--host") {
      o.host = value();
    } else if (arg == "--port") {
      std::string v = value();
      auto port = standin::parse_port(v);
      if (!port) usage("bad port '" + v + "'");
      o.port = *port;
    } else if (arg == "--control") {
      o.control = true;
    } else if (arg == "--help" || arg == "-h") {
      usage("an in-memory stand-in for the Qdrant server");
    } else {
      usage("unknown argument '" + arg + "'");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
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
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mnera-qdrant-standin: " << e.what() << "\n";
    return 1;
  }
}
