// mnera-model-standin: a local stand-in for the local-model service, for tests and `make run`.
//
//   mnera-model-standin [--host 127.0.0.1] [--port 0] [--endpoint-file PATH] [--token TEXT]
//                       [--embed-model ID] [--script RULES.json] [--control]
//
// Once listening it prints "listening on <base URL>" and, with --endpoint-file, publishes
// {"baseUrl", "token", "pid"} there (mode 0600, written atomically); the file is removed at exit
// (SIGINT/SIGTERM) when it still names this process. See README.md.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "http_serve.h"
#include "options.h"
#include "server.h"

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* DEFAULT_EMBED_MODEL = "llamaserver-nomic-embed-text-v1-5-q4-k-m";

struct Options : standin::CommonOptions {
  std::string endpoint_file;
  std::optional<std::string> token;
  std::string embed_model = DEFAULT_EMBED_MODEL;
  std::string script_file;
};

Options parse_options(int argc, char** argv) {
  Options o;
  auto own = [&o](const std::string& arg, const std::function<std::string()>& value) {
    if (arg == "--endpoint-file") {
      o.endpoint_file = value();
    } else if (arg == "--token") {
      o.token = value();
    } else if (arg == "--embed-model") {
      o.embed_model = value();
    } else if (arg == "--script") {
      o.script_file = value();
    } else {
      return false;
    }
    return true;
  };
  standin::read_options(argc, argv, "mnera-model-standin",
                        "usage: mnera-model-standin [--host ADDR] [--port N] [--endpoint-file PATH]\n"
                        "       [--token TEXT] [--embed-model ID] [--script RULES.json] [--control]\n",
                        "a stand-in for the local-model service", o, own);
  return o;
}

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::vector<standin::GenerationRule> load_script(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read script " + path);
  std::stringstream text;
  text << in.rdbuf();
  return standin::parse_rules(json::parse(text.str()));
}

// Writes `text` to `path` through a private temporary file renamed into place.
void write_private_file(const std::string& path, const std::string& text) {
  std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

// Removes the endpoint file when it still names this process.
void remove_own_endpoint_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  json doc = json::parse(in, nullptr, false);
  if (doc.is_object() && doc.value("pid", json()) == json(::getpid())) {
    std::filesystem::remove(path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  try {
    standin::ServiceConfig config{options.token ? *options.token : random_token(), options.embed_model,
                                  options.control};
    standin::Service service(config, standin::Generator(load_script(options.script_file)));

    asio::io_context io;
    std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), options.port);
    asio::ip::tcp::acceptor acceptor(io, endpoint, /*reuse_address=*/true);
    const std::string url = standin::base_url(acceptor.local_endpoint());

    if (!options.endpoint_file.empty()) {
      nlohmann::ordered_json doc = {{"baseUrl", url}, {"token", config.token}, {"pid", ::getpid()}};
      write_private_file(options.endpoint_file, doc.dump());
    }
    std::cout << "listening on " << url << std::endl;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, standin::serve(acceptor, standin::handler_of(service)), asio::detached);
    io.run();

    if (!options.endpoint_file.empty()) remove_own_endpoint_file(options.endpoint_file);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mnera-model-standin: " << e.what() << "\n";
    if (!options.endpoint_file.empty()) remove_own_endpoint_file(options.endpoint_file);
    return 1;
  }
}
