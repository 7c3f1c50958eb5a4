#include "support/pg_relay.h"

#include <boost/asio/write.hpp>
#include <regex>
#include <stdexcept>

namespace mnera::test {

namespace asio = boost::asio;

namespace {

// What a relay does with a chunk it read.
enum class Pass { forward, drop, stop };

// The state of one relayed connection.
struct Link {
  std::atomic<bool> cutting{false};   // the answer to the armed COMMIT is not to reach the client
  std::atomic<bool> silenced{false};  // nothing is forwarded any more, and nothing closed
};

void close_both(const std::shared_ptr<asio::ip::tcp::socket>& a, const std::shared_ptr<asio::ip::tcp::socket>& b) {
  boost::system::error_code ignored;
  a->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  b->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// Carries what `from` sends to `to` until either side ends or `pass(chunk)` says to stop; then
// closes both, unless the link went silent (a silent path tells neither side anything).
template <class PassFn>
void relay(const std::shared_ptr<asio::ip::tcp::socket>& from, const std::shared_ptr<asio::ip::tcp::socket>& to,
           const Link& link, PassFn pass) {
  char buffer[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = from->read_some(asio::buffer(buffer), ec);
    if (ec) break;
    Pass what = pass(std::string_view(buffer, n));
    if (what == Pass::stop) break;
    if (what == Pass::drop) continue;
    asio::write(*to, asio::buffer(buffer, n), ec);
    if (ec) break;
  }
  if (!link.silenced) close_both(from, to);
}

}  // namespace

CommitCutter::CommitCutter(const std::string& database_url) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  std::smatch m;
  if (!std::regex_search(database_url, m, std::regex(R"(@127\.0\.0\.1:(\d+)/)"))) {
    throw std::runtime_error("test database URL without a loopback port: " + database_url);
  }
  upstream_port_ = static_cast<unsigned short>(std::stoi(m[1]));
  url_ = std::regex_replace(database_url, std::regex(R"(@127\.0\.0\.1:\d+/)"),
                            "@127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/");
  accepting_ = std::thread([this] { accept(); });
}

CommitCutter::~CommitCutter() {
  // A blocking accept does not end when the acceptor closes: one last connection wakes it.
  stopping_ = true;
  boost::system::error_code ignored;
  asio::ip::tcp::socket waker(io_);
  waker.connect(acceptor_.local_endpoint(), ignored);
  accepting_.join();
  acceptor_.close(ignored);
  {
    std::lock_guard lock(mutex_);
    for (auto& s : sockets_) s->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  for (auto& t : relays_) t.join();
}

void CommitCutter::arm(Cut cut, int commits_first) {
  cut_ = cut;
  commits_to_pass_ = commits_first;
  armed_ = true;
}

void CommitCutter::accept() {
  for (;;) {
    auto client = std::make_shared<asio::ip::tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*client, ec);
    if (ec || stopping_) return;
    if (refusing_) {
      client->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      continue;
    }
    auto server = std::make_shared<asio::ip::tcp::socket>(io_);
    server->connect({asio::ip::make_address("127.0.0.1"), upstream_port_}, ec);
    if (ec) continue;
    auto link = std::make_shared<Link>();
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    relays_.emplace_back([this, client, server, link] {
      relay(client, server, *link, [&](std::string_view chunk) {
        if (link->silenced) return Pass::drop;
        if (chunk.find("COMMIT") == std::string_view::npos || !armed_) return Pass::forward;
        if (commits_to_pass_.fetch_sub(1) > 0 || !armed_.exchange(false)) return Pass::forward;
        switch (cut_.load()) {
          case Cut::before_the_server_has_it:
            done_ = true;
            return Pass::stop;
          case Cut::silent:
            link->silenced = true;
            done_ = true;
            return Pass::drop;
          case Cut::after_the_server_has_it_then_refuse:
            refusing_ = true;
            [[fallthrough]];
          case Cut::after_the_server_has_it:
            link->cutting = true;  // the answer to this COMMIT never reaches the client
            return Pass::forward;
        }
        return Pass::forward;
      });
    });
    relays_.emplace_back([this, client, server, link] {
      relay(server, client, *link, [&](std::string_view) {
        if (link->silenced) return Pass::drop;
        if (!link->cutting) return Pass::forward;
        // Marked before any socket closes: the engine answers as soon as it sees the cut, and the
        // test may ask whether the cut was made the moment that answer arrives.
        done_ = true;
        if (cut_ == Cut::after_the_server_has_it_then_refuse) cut_everything();
        return Pass::stop;
      });
    });
  }
}

void CommitCutter::cut_everything() {
  std::lock_guard lock(mutex_);
  boost::system::error_code ignored;
  for (auto& s : sockets_) s->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace mnera::test
