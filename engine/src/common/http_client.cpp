#include "common/http_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cmath>
#include <mutex>
#include <system_error>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mnera {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Where and how to send a request, taken apart from its URL.
struct Target {
  bool tls = false;
  std::string host;         // for name resolution and certificate checks (no brackets)
  std::string host_header;  // host[:port] as written in the URL
  std::string port;
  std::string path_and_query;
  std::optional<std::string> basic_auth;
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    throw HttpClientError(HttpErrorKind::invalid_url,
                          "Invalid URL '" + redact_url_credentials(url) + "'");
  }
  boost::urls::url_view u = *parsed;
  Target t;
  switch (u.scheme_id()) {
    case boost::urls::scheme::http:
      t.tls = false;
      break;
    case boost::urls::scheme::https:
      t.tls = true;
      break;
    default:
      throw HttpClientError(HttpErrorKind::unsupported,
                            "Request URL has an unsupported protocol '" +
                                std::string(u.scheme()) + "://'");
  }
  if (!u.has_authority() || u.encoded_host().empty() ||
      u.host_type() == boost::urls::host_type::ipvfuture) {
    throw HttpClientError(HttpErrorKind::invalid_url,
                          "Invalid URL '" + redact_url_credentials(url) + "': no host");
  }
  t.host = u.host_address();
  t.host_header = u.encoded_host_and_port();
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.path_and_query = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) t.basic_auth = "Basic " + base64(u.user() + ":" + u.password());
  return t;
}

// One process-wide TLS context: verify the peer against OpenSSL's default trust store.
ssl::context& default_tls_context() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

std::unique_ptr<ssl::context> context_for(const std::string& ca_file) {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  c->load_verify_file(ca_file, ec);
  if (ec) {
    throw HttpClientError(HttpErrorKind::connect,
                          "Cannot load certificate authorities from '" + ca_file + "': " +
                              ec.message());
  }
  c->set_verify_mode(ssl::verify_peer);
  return c;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

[[noreturn]] void fail(HttpErrorKind kind, const std::string& detail) {
  throw HttpClientError(kind, detail);
}

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Header values must not be able to end the header line (no CR, LF or NUL).
void check_request(const HttpRequestSpec& spec) {
  if (!is_token(spec.method)) fail(HttpErrorKind::invalid_request, "Illegal method");
  for (auto& [name, value] : spec.headers) {
    if (!is_token(name)) fail(HttpErrorKind::invalid_request, "Illegal header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      fail(HttpErrorKind::invalid_request, "Illegal header value for " + name);
    }
  }
}

// What one read of an answer may take at most.
constexpr std::size_t RESPONSE_READ_BYTES = 16 * 1024;

// Sends the request and reads its answer. `reusable` (when given) tells whether the connection may
// carry another request afterwards.
template <class Stream>
Task<HttpResponse> exchange(Stream& stream, beast::tcp_stream& tcp_layer,
                            http::request<http::string_body>& req, const HttpRequestSpec& spec,
                            bool* reusable = nullptr) {
  tcp_layer.expires_after(spec.timeouts.write);
  auto [wec, written] = co_await http::async_write(stream, req, as_tuple_awaitable);
  if (wec) {
    if (wec == beast::error::timeout) fail(HttpErrorKind::write_timeout, "timed out sending the request");
    fail(HttpErrorKind::write, wec.message());
  }

  tcp_layer.expires_after(spec.timeouts.read);
  beast::flat_buffer buffer;
  // Room for a whole embedding answer: without it the answer is read 512 bytes per system call.
  buffer.reserve(RESPONSE_READ_BYTES);
  http::response_parser<http::string_body> parser;
  parser.body_limit(spec.max_response_bytes);
  parser.header_limit(64 * 1024);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
  if (rec) {
    if (rec == beast::error::timeout) fail(HttpErrorKind::read_timeout, "timed out reading the response");
    if (rec == http::error::end_of_stream || rec == asio::error::eof) {
      fail(HttpErrorKind::read, "Server disconnected without sending a response.");
    }
    if (rec.category() == http::make_error_code(http::error::end_of_stream).category()) {
      fail(HttpErrorKind::protocol, rec.message());
    }
    fail(HttpErrorKind::read, rec.message());
  }
  tcp_layer.expires_never();

  auto& res = parser.get();
  if (reusable) *reusable = res.keep_alive() && !parser.need_eof();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  if (out.reason.empty()) out.reason = std::string(http::obsolete_reason(res.result()));
  for (auto& field : res) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(res.body());
  co_return out;
}

// Resolves the target's host within `limit`. The lookup runs on a thread of the resolver and
// cannot be interrupted (a cancelled resolve still waits for it), so when the limit runs out the
// lookup is left to finish on its own and its result is dropped.
Task<tcp::resolver::results_type> resolve_within(asio::any_io_executor executor, const Target& target,
                                                 std::chrono::milliseconds limit) {
  struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;  // cancelled when the lookup ends
    std::optional<error_code> error;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->timer.expires_after(limit);
  lookup->resolver.async_resolve(target.host, target.port,
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   lookup->error = ec;
                                   lookup->results = std::move(results);
                                   lookup->timer.cancel();
                                 });
  auto [wait_error] = co_await lookup->timer.async_wait(as_tuple_awaitable);
  if (!lookup->error) {
    lookup->resolver.cancel();
    // The caller's cancellation, not the limit, ended the wait.
    if (wait_error == asio::error::operation_aborted) throw boost::system::system_error(wait_error);
    fail(HttpErrorKind::connect_timeout, "timed out resolving '" + target.host + "'");
  }
  if (*lookup->error) fail(HttpErrorKind::connect, "cannot resolve '" + target.host + "': " + lookup->error->message());
  co_return std::move(lookup->results);
}

// The request of `spec` for `target`: Host, Authorization (from the URL's user part), User-Agent
// and Content-Type added when absent; "Connection: close" unless `keep_alive` or the request names a
// Connection header. Takes the request's body.
http::request<http::string_body> build_request(HttpRequestSpec& spec, const Target& target, bool keep_alive) {
  http::request<http::string_body> req;
  req.version(11);
  http::verb verb = http::string_to_verb(spec.method);
  if (verb == http::verb::unknown) {
    req.method_string(spec.method);
  } else {
    req.method(verb);
  }
  req.target(target.path_and_query);
  for (auto& [k, v] : spec.headers) req.insert(k, v);
  if (!has_header(spec.headers, "Host")) req.set(http::field::host, target.host_header);
  if (target.basic_auth && !has_header(spec.headers, "Authorization")) {
    req.set(http::field::authorization, *target.basic_auth);
  }
  if (!has_header(spec.headers, "User-Agent")) req.set(http::field::user_agent, "mnera-engine");
  if (!keep_alive && !has_header(spec.headers, "Connection")) req.set(http::field::connection, "close");
  if (!spec.body.empty() && !has_header(spec.headers, "Content-Type")) {
    req.set(http::field::content_type, "application/json");
  }
  req.body() = std::move(spec.body);
  req.prepare_payload();
  return req;
}

// Connects `tcp_layer` to the first reachable endpoint within the connect limit.
Task<void> connect_to(beast::tcp_stream& tcp_layer, const tcp::resolver::results_type& endpoints,
                      const Target& target, const HttpRequestSpec& spec) {
  tcp_layer.expires_after(spec.timeouts.connect);
  auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, as_tuple_awaitable);
  if (cec == beast::error::timeout) {
    fail(HttpErrorKind::connect_timeout, "timed out connecting to " + target.host + ":" + target.port);
  }
  if (cec) fail(HttpErrorKind::connect, cec.message());
  beast::error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);  // a request leaves at once
}

// True while an idle connection can carry a request: the peer has neither closed it nor sent
// anything unasked.
bool still_open(int handle) {
  char byte;
  ssize_t n = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

HttpTimeouts HttpTimeouts::all_seconds(double seconds) {
  auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
  return all(ms);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

const char* HttpClientError::kind_name() const {
  switch (kind_) {
    case HttpErrorKind::invalid_url: return "InvalidURL";
    case HttpErrorKind::invalid_request: return "LocalProtocolError";
    case HttpErrorKind::unsupported: return "UnsupportedProtocol";
    case HttpErrorKind::connect: return "ConnectError";
    case HttpErrorKind::connect_timeout: return "ConnectTimeout";
    case HttpErrorKind::write: return "WriteError";
    case HttpErrorKind::write_timeout: return "WriteTimeout";
    case HttpErrorKind::read: return "ReadError";
    case HttpErrorKind::read_timeout: return "ReadTimeout";
    case HttpErrorKind::protocol: return "RemoteProtocolError";
  }
  return "HTTPError";
}

bool HttpClientError::is_timeout() const {
  return kind_ == HttpErrorKind::connect_timeout || kind_ == HttpErrorKind::write_timeout ||
         kind_ == HttpErrorKind::read_timeout;
}

Task<HttpResponse> http_request(HttpRequestSpec spec) {
  const Target target = parse_target(spec.url);
  check_request(spec);
  auto executor = co_await asio::this_coro::executor;

  http::request<http::string_body> req = build_request(spec, target, /*keep_alive=*/false);

  auto endpoints = co_await resolve_within(executor, target, spec.timeouts.resolve);

  if (!target.tls) {
    beast::tcp_stream stream(executor);
    co_await connect_to(stream, endpoints, target, spec);
    HttpResponse res = co_await exchange(stream, stream, req, spec);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return res;
  }

  std::unique_ptr<ssl::context> own_context;
  if (!spec.ca_file.empty()) own_context = context_for(spec.ca_file);
  ssl::context& ctx = own_context ? *own_context : default_tls_context();
  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  if (!is_ip_literal(target.host) &&
      !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
    fail(HttpErrorKind::connect, "cannot set the TLS server name");
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  auto& tcp_layer = beast::get_lowest_layer(stream);
  co_await connect_to(tcp_layer, endpoints, target, spec);
  tcp_layer.expires_after(spec.timeouts.tls);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, as_tuple_awaitable);
  if (hec == beast::error::timeout) fail(HttpErrorKind::connect_timeout, "timed out in the TLS handshake");
  if (hec) fail(HttpErrorKind::connect, "TLS handshake failed: " + hec.message());
  HttpResponse res = co_await exchange(stream, tcp_layer, req, spec);
  // The answer is complete; the connection is dropped without waiting for the peer's close_notify.
  tcp_layer.close();
  co_return res;
}

struct HttpConnectionPool::Idle {
  std::string origin;
  tcp::socket::native_handle_type handle;
  bool v6;
};

struct HttpConnectionPool::Impl {
  explicit Impl(std::size_t max) : max_idle(max) {}
  ~Impl() { close(); }

  std::optional<Idle> take(const std::string& origin) {
    std::lock_guard lock(mutex);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->origin != origin) continue;
      Idle found = *it;
      idle.erase(std::next(it).base());
      return found;
    }
    return std::nullopt;
  }
  // Keeps the connection idle, or closes it when the pool is full.
  void keep(std::string origin, beast::tcp_stream& stream) {
    error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    if (ec) return;
    bool v6 = remote.protocol() == tcp::v6();
    auto handle = stream.socket().release(ec);
    if (ec) return;
    std::lock_guard lock(mutex);
    if (idle.size() >= max_idle) {
      ::close(handle);
      return;
    }
    idle.push_back({std::move(origin), handle, v6});
  }
  void close() {
    std::lock_guard lock(mutex);
    for (const auto& connection : idle) ::close(connection.handle);
    idle.clear();
  }

  const std::size_t max_idle;
  mutable std::mutex mutex;
  std::vector<Idle> idle;  // guarded by mutex; most recently kept last
};

HttpConnectionPool::HttpConnectionPool(std::size_t max_idle) : impl_(std::make_shared<Impl>(max_idle)) {}

HttpConnectionPool::~HttpConnectionPool() = default;

void HttpConnectionPool::close() { impl_->close(); }

std::size_t HttpConnectionPool::idle_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idle.size();
}

Task<HttpResponse> HttpConnectionPool::send(HttpRequestSpec spec) {
  const Target target = parse_target(spec.url);
  if (target.tls || has_header(spec.headers, "Connection")) co_return co_await http_request(std::move(spec));
  check_request(spec);
  auto executor = co_await asio::this_coro::executor;
  auto impl = impl_;
  const std::string origin = target.host + " " + target.port;
  http::request<http::string_body> req = build_request(spec, target, /*keep_alive=*/true);

  // An idle connection first; one the peer has closed meanwhile is dropped and the next one tried.
  // Once a request has gone out, a failure is the request's own (it may have reached the service)
  // unless the request could not be written at all.
  while (auto idle = impl->take(origin)) {
    if (!still_open(idle->handle)) {
      ::close(idle->handle);
      continue;
    }
    beast::tcp_stream stream(executor);
    error_code ec;
    stream.socket().assign(idle->v6 ? tcp::v6() : tcp::v4(), idle->handle, ec);
    if (ec) {
      ::close(idle->handle);
      continue;
    }
    std::optional<HttpResponse> answer;
    bool reusable = false;
    try {
      answer = co_await exchange(stream, stream, req, spec, &reusable);
    } catch (const HttpClientError& e) {
      if (e.kind() != HttpErrorKind::write) throw;
    }
    if (!answer) continue;
    if (reusable) impl->keep(origin, stream);
    co_return std::move(*answer);
  }

  auto endpoints = co_await resolve_within(executor, target, spec.timeouts.resolve);
  beast::tcp_stream stream(executor);
  co_await connect_to(stream, endpoints, target, spec);
  bool reusable = false;
  HttpResponse answer = co_await exchange(stream, stream, req, spec, &reusable);
  if (reusable) impl->keep(origin, stream);
  co_return answer;
}

bool is_timeout_error(const std::exception& e) {
  if (auto* http_error = dynamic_cast<const HttpClientError*>(&e)) return http_error->is_timeout();
  if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    return sys->code() == std::errc::timed_out;
  }
  if (auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) {
    const error_code& code = sys->code();
    return code == boost::system::errc::timed_out || code == beast::error::timeout ||
           code == asio::error::timed_out;
  }
  return false;
}

std::string redact_url_credentials(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace mnera
