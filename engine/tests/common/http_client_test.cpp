// The shared HTTP client against scripted raw HTTP and TLS servers on loopback ports.
#include "common/http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include "support/process.h"
#include "support/test_support.h"

namespace mnera {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A loopback server on its own thread that records each request and answers it with the raw
// bytes its handler returns; nullopt keeps the connection open without answering.
class RawServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  // `keep_open`: a connection serves one request after another until the client closes it or
  // close_connections() is called.
  explicit RawServer(Handler handler, ssl::context* tls = nullptr, bool keep_open = false)
      : handler_(std::move(handler)),
        tls_(tls),
        keep_open_(keep_open),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int accepted() const { return accepted_.load(); }
  int closed() const { return closed_.load(); }
  // Closes every open plain connection from the server's side.
  void close_connections() {
    asio::post(io_, [this] {
      for (auto& weak : open_) {
        if (auto socket = weak.lock()) {
          boost::system::error_code ignored;
          socket->shutdown(tcp::socket::shutdown_both, ignored);
          socket->close(ignored);
        }
      }
    });
  }

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      if (tls_) {
        asio::co_spawn(io_, tls_session(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, session(std::move(socket)), asio::detached);
      }
    }
  }

  Task<void> tls_session(tcp::socket socket) {
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *tls_);
    auto [ec] = co_await stream->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await serve(*stream);
  }

  Task<void> session(tcp::socket socket) {
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    open_.push_back(shared);
    do {
      co_await serve(*shared);
    } while (keep_open_ && shared->is_open() && served_ok_);
    boost::system::error_code ignored;
    shared->close(ignored);
    ++closed_;
  }

  template <class Stream>
  Task<void> serve(Stream& stream) {
    served_ok_ = false;
    std::string data;
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(data), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::size_t length = 0;
    auto lower = data;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto pos = lower.find("content-length:"); pos != std::string::npos) {
      length = std::stoul(data.substr(pos + 15));
    }
    if (data.size() < n + length) {
      co_await asio::async_read(stream, asio::dynamic_buffer(data), asio::transfer_exactly(n + length - data.size()),
                                asio::as_tuple(asio::use_awaitable));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(data);
    }
    std::optional<std::string> reply = handler_(data);
    if (!reply) {
      asio::steady_timer hold(io_, std::chrono::hours(1));
      co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
    served_ok_ = !wec;
  }

  Handler handler_;
  ssl::context* tls_;
  const bool keep_open_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  bool served_ok_ = false;                        // touched on the server's thread only
  std::vector<std::weak_ptr<tcp::socket>> open_;  // touched on the server's thread only
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
};

std::string reply(const std::string& status_line, const std::string& body = "", const std::string& extra_headers = "") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
         "\r\n" + body;
}

HttpRequestSpec spec_for(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpRequestSpec spec;
  spec.url = url;
  spec.timeouts = HttpTimeouts::all(timeout);
  return spec;
}

// The transport failure that `spec` ends in (fails the test when it gets an answer).
HttpClientError failure_of(HttpRequestSpec spec) {
  try {
    test::run_sync(http_request(std::move(spec)));
  } catch (const HttpClientError& e) {
    return e;
  }
  ADD_FAILURE() << "no HttpClientError";
  return HttpClientError(HttpErrorKind::protocol, "");
}

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
  RawServer server([](const std::string&) { return reply("201 Created", "{\"ok\":true}", "X-Trace: abc\r\n"); });
  HttpRequestSpec spec =
      spec_for("http://mnera:p%20w@127.0.0.1:" + std::to_string(server.port()) + "/api/v1/items?q=1#frag");
  spec.method = "POST";
  spec.body = "{\"a\":1}";
  spec.headers = {{"x-tollvex-token", "tok"}};
  HttpResponse res = test::run_sync(http_request(spec));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.reason, "Created");
  EXPECT_EQ(res.body, "{\"ok\":true}");
  EXPECT_EQ(res.header("x-trace"), "abc");
  EXPECT_EQ(res.header("missing"), std::nullopt);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_EQ(req.rfind("POST /api/v1/items?q=1 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(req.find("x-tollvex-token: tok\r\n"), std::string::npos);
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(req.find("Content-Length: 7\r\n"), std::string::npos);
  // user:password of the URL (percent-decoded) as Basic authorization: base64("mnera:p w").
  EXPECT_NE(req.find("Authorization: Basic bW5lcmE6cCB3\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.size() - 7), "{\"a\":1}");
}

TEST(HttpClient, AnswersAreReturnedAsTheyCome) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"redirect is not followed", reply("302 Found", "", "Location: /elsewhere\r\n"), 302, "Found"},
      {"empty reason phrase", reply("503 ", "down"), 503, "Service Unavailable"},
      {"body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial", 200, "OK"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&) { return c.raw; });
    HttpResponse res = test::run_sync(http_request(spec_for(server.url("/start"))));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.reason, c.reason);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpConnectionPool, KeepsConnectionsBetweenRequestsAndReplacesClosedOnes) {
  RawServer server([](const std::string&) { return reply("200 OK", "{}"); }, nullptr, /*keep_open=*/true);
  HttpConnectionPool pool;
  for (int i = 0; i < 3; ++i) {
    auto spec = spec_for(server.url("/embed"));
    spec.method = "POST";
    spec.body = "{\"n\":" + std::to_string(i) + "}";
    EXPECT_EQ(test::run_sync(pool.send(std::move(spec))).status, 200);
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(pool.idle_count(), 1u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.find("Connection: close"), std::string::npos);

  // The service closed the idle connection (a restart, an idle time-out): a new one is opened.
  server.close_connections();
  ASSERT_TRUE(test::wait_until([&] { return server.closed() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(test::run_sync(pool.send(spec_for(server.url()))).status, 200);
  EXPECT_EQ(server.accepted(), 2);

  pool.close();
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(test::run_sync(pool.send(spec_for(server.url()))).status, 200);
  EXPECT_EQ(server.accepted(), 3);
}

// A connection stays with the event loop that used it last while that loop lives: another loop
// opens one of its own meanwhile, and takes it over once the first loop is gone.
TEST(HttpConnectionPool, ConnectionsStayWithTheirLoopUntilItEnds) {
  RawServer server([](const std::string&) { return reply("200 OK", "{}"); }, nullptr, /*keep_open=*/true);
  HttpConnectionPool pool;
  auto send_on = [&](asio::io_context& loop) {
    auto answer = asio::co_spawn(loop, pool.send(spec_for(server.url())), asio::use_future);
    loop.restart();
    loop.run();
    EXPECT_EQ(answer.get().status, 200);
  };
  auto first = std::make_unique<asio::io_context>();
  asio::io_context second;
  send_on(*first);
  send_on(second);
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(pool.idle_count(), 2u);
  send_on(*first);
  send_on(second);
  EXPECT_EQ(server.accepted(), 2);

  first.reset();  // its connection is kept as a bare socket
  EXPECT_EQ(pool.idle_count(), 2u);
  asio::io_context third;
  send_on(third);  // takes over the first loop's connection
  send_on(second);
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(pool.idle_count(), 2u);
}

TEST(HttpConnectionPool, AnswersThatEndTheConnectionAreNotKept) {
  RawServer server([](const std::string&) { return reply("200 OK", "{}", "Connection: close\r\n"); });
  HttpConnectionPool pool;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(test::run_sync(pool.send(spec_for(server.url()))).status, 200);
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpClient, TransportFailures) {
  struct Case {
    const char* name;
    RawServer::Handler handler;
    std::size_t max_bytes;
    HttpErrorKind kind;
    std::string kind_name;
    std::string detail;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"closed without an answer", [](const std::string&) { return std::string(); }, 1024, HttpErrorKind::read,
       "ReadError", "Server disconnected without sending a response."},
      {"not HTTP", [](const std::string&) { return std::string("hello there\r\n\r\n"); }, 1024, HttpErrorKind::protocol,
       "RemoteProtocolError", ""},
      {"body over the limit", [](const std::string&) { return reply("200 OK", std::string(2048, 'x')); }, 1024,
       HttpErrorKind::protocol, "RemoteProtocolError", ""},
      {"no answer in time", [](const std::string&) { return std::nullopt; }, 1024, HttpErrorKind::read_timeout,
       "ReadTimeout", "timed out reading the response"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    // Only the time-out case waits briefly; the others get time enough on a loaded machine.
    const bool expect_timeout = c.kind == HttpErrorKind::read_timeout;
    HttpRequestSpec spec =
        spec_for(server.url(), expect_timeout ? std::chrono::milliseconds(1000) : std::chrono::seconds(10));
    spec.max_response_bytes = c.max_bytes;
    HttpClientError e = failure_of(spec);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(std::string(e.kind_name()), c.kind_name);
    if (!c.detail.empty()) {
      EXPECT_EQ(std::string(e.what()), c.detail);
    }
    EXPECT_EQ(is_timeout_error(e), expect_timeout);
  }
}

TEST(HttpClient, BadUrlsAndRefusedConnections) {
  unsigned short closed;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = acceptor.local_endpoint().port();
  }
  struct Case {
    std::string url;
    HttpErrorKind kind;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"not a url", HttpErrorKind::invalid_url, "Invalid URL 'not a url'"},
      {"ftp://example.com/file", HttpErrorKind::unsupported, "Request URL has an unsupported protocol 'ftp://'"},
      {"http:///path", HttpErrorKind::invalid_url, "Invalid URL 'http:///path': no host"},
      {"http://user:secret@127.0.0.1:" + std::to_string(closed) + "/", HttpErrorKind::connect, "Connection refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClientError e = failure_of(spec_for(c.url));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(std::string(e.what()), c.detail);
  }

  // A header value (say a token read from a file) cannot smuggle in header lines.
  RawServer server([](const std::string&) { return reply("200 OK"); });
  HttpRequestSpec smuggling = spec_for(server.url());
  smuggling.headers = {{"x-tollvex-token", "abc\r\nX-Evil: 1"}};
  HttpClientError e = failure_of(smuggling);
  EXPECT_EQ(e.kind(), HttpErrorKind::invalid_request);
  EXPECT_STREQ(e.kind_name(), "LocalProtocolError");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RedactsCredentialsFromUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:pw@host:1/a@b", "http://host:1/a@b"},
      {"https://token@host/", "https://host/"},
      {"http://host:8080", "http://host:8080"},
      {"http://a@b@host?x=@", "http://host?x=@"},
      {"", ""},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(redact_url_credentials(in), out) << in;
}

// A self-signed certificate for the DNS name "localhost" only, written as PEM files.
struct SelfSignedCert {
  std::string cert_file;
  std::string key_file;

  explicit SelfSignedCert(const test::TempDir& dir) : cert_file(dir.file("cert.pem")), key_file(dir.file("key.pem")) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(cert_file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(key_file.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(HttpClient, HttpsVerifiesThePeerAndItsName) {
  test::TempDir dir;
  SelfSignedCert cert(dir);
  ssl::context server_tls(ssl::context::tls_server);
  server_tls.use_certificate_chain_file(cert.cert_file);
  server_tls.use_private_key_file(cert.key_file, ssl::context::pem);
  RawServer server([](const std::string&) { return reply("200 OK", "secure"); }, &server_tls);
  const std::string port = std::to_string(server.port());

  // Trusted and named as in the certificate.
  HttpRequestSpec trusted = spec_for("https://localhost:" + port + "/x");
  trusted.ca_file = cert.cert_file;
  HttpResponse res = test::run_sync(http_request(trusted));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "secure");

  // A certificate that the default trust store does not know is refused.
  HttpClientError unknown = failure_of(spec_for("https://localhost:" + port + "/x"));
  EXPECT_EQ(unknown.kind(), HttpErrorKind::connect);
  EXPECT_NE(std::string(unknown.what()).find("TLS handshake failed"), std::string::npos);

  // A trusted certificate for another name is refused too.
  HttpRequestSpec wrong_name = spec_for("https://127.0.0.1:" + port + "/x");
  wrong_name.ca_file = cert.cert_file;
  HttpClientError mismatch = failure_of(wrong_name);
  EXPECT_EQ(mismatch.kind(), HttpErrorKind::connect);
  EXPECT_NE(std::string(mismatch.what()).find("TLS handshake failed"), std::string::npos);

  // Only the trusted, correctly named request got through to the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace mnera
