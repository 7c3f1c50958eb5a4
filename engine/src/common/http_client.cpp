#include "common/http_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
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
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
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
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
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
    throw HttpClientError(HttpErrorKind::invalid_url, "Invalid URL '" + redact_url_credentials(url) + "'");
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
                            "Request URL has an unsupported protocol '" + std::string(u.scheme()) + "://'");
  }
  if (!u.has_authority() || u.encoded_host().empty() || u.host_type() == boost::urls::host_type::ipvfuture) {
    throw HttpClientError(HttpErrorKind::invalid_url, "Invalid URL '" + redact_url_credentials(url) + "': no host");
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
                          "Cannot load certificate authorities from '" + ca_file + "': " + ec.message());
  }
  c->set_verify_mode(ssl::verify_peer);
  return c;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

[[noreturn]] void fail(HttpErrorKind kind, const std::string& detail) { throw HttpClientError(kind, detail); }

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
Task<HttpResponse> exchange(Stream& stream, beast::tcp_stream& tcp_layer, http::request<http::string_body>& req,
                            const HttpRequestSpec& spec, bool* reusable = nullptr) {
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

// Connects `tcp_layer` to the first reachable endpoint within the connect limit; true when that is
// an IPv6 endpoint.
Task<bool> connect_to(beast::tcp_stream& tcp_layer, const tcp::resolver::results_type& endpoints, const Target& target,
                      const HttpRequestSpec& spec) {
  tcp_layer.expires_after(spec.timeouts.connect);
  auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, as_tuple_awaitable);
  if (cec == beast::error::timeout) {
    fail(HttpErrorKind::connect_timeout, "timed out connecting to " + target.host + ":" + target.port);
  }
  if (cec) fail(HttpErrorKind::connect, cec.message());
  beast::error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);  // a request leaves at once
  co_return endpoint.protocol() == tcp::v6();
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
    case HttpErrorKind::invalid_url:
      return "InvalidURL";
    case HttpErrorKind::invalid_request:
      return "LocalProtocolError";
    case HttpErrorKind::unsupported:
      return "UnsupportedProtocol";
    case HttpErrorKind::connect:
      return "ConnectError";
    case HttpErrorKind::connect_timeout:
      return "ConnectTimeout";
    case HttpErrorKind::write:
      return "WriteError";
    case HttpErrorKind::write_timeout:
      return "WriteTimeout";
    case HttpErrorKind::read:
      return "ReadError";
    case HttpErrorKind::read_timeout:
      return "ReadTimeout";
    case HttpErrorKind::protocol:
      return "RemoteProtocolError";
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
  if (!is_ip_literal(target.host) && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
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

// An idle connection: still registered with the event loop that used it last (`stream`), or, once
// that loop has shut down, a bare socket handle that any loop can take up.
struct HttpConnectionPool::Idle {
  Idle(std::string origin_, bool v6_, asio::execution_context* loop_, std::unique_ptr<beast::tcp_stream> stream_)
      : origin(std::move(origin_)), v6(v6_), loop(loop_), stream(std::move(stream_)) {}
  Idle(Idle&& other) noexcept
      : origin(std::move(other.origin)),
        v6(other.v6),
        loop(other.loop),
        stream(std::move(other.stream)),
        handle(std::exchange(other.handle, -1)) {}
  Idle& operator=(Idle&& other) noexcept {
    if (this != &other) {
      close_bare();
      origin = std::move(other.origin);
      v6 = other.v6;
      loop = other.loop;
      stream = std::move(other.stream);
      handle = std::exchange(other.handle, -1);
    }
    return *this;
  }
  ~Idle() { close_bare(); }

  int native() { return stream ? stream->socket().native_handle() : handle; }
  // Takes the socket off its loop, keeping the connection open as a bare handle.
  void make_bare() {
    error_code ec;
    handle = stream->socket().release(ec);
    if (ec) handle = -1;  // closed with the stream
    stream.reset();
    loop = nullptr;
  }
  // Registers a bare socket with the loop of `executor`; false (the socket closed) when it cannot.
  bool register_with(const asio::any_io_executor& executor, asio::execution_context& on) {
    auto registered = std::make_unique<beast::tcp_stream>(executor);
    error_code ec;
    registered->socket().assign(v6 ? tcp::v6() : tcp::v4(), handle, ec);
    if (ec) return false;
    handle = -1;
    stream = std::move(registered);
    loop = &on;
    return true;
  }

  std::string origin;
  bool v6 = false;
  asio::execution_context* loop = nullptr;    // the loop `stream` is registered with
  std::unique_ptr<beast::tcp_stream> stream;  // null while bare
  int handle = -1;                            // the bare socket

 private:
  void close_bare() {
    if (handle >= 0) ::close(std::exchange(handle, -1));
  }
};

struct HttpConnectionPool::Impl {
  explicit Impl(std::size_t max) : max_idle(max) {}
  ~Impl() { close(); }

  // The idle connection of `origin` kept last that a request on `loop` can use: one registered with
  // that loop, or a bare one.
  std::optional<Idle> take(const std::string& origin, const asio::execution_context& loop) {
    std::lock_guard lock(mutex);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->origin != origin || (it->stream && it->loop != &loop)) continue;
      Idle found = std::move(*it);
      idle.erase(std::next(it).base());
      return found;
    }
    return std::nullopt;
  }
  // Keeps the connection idle, or closes it when the pool is full.
  void keep(Idle connection) {
    std::lock_guard lock(mutex);
    if (idle.size() < max_idle) idle.push_back(std::move(connection));
  }
  // `loop` is shutting down: its connections become bare sockets.
  void leave_loop(const asio::execution_context& loop) {
    std::lock_guard lock(mutex);
    for (auto& connection : idle) {
      if (connection.stream && connection.loop == &loop) connection.make_bare();
    }
  }
  void close() {
    std::vector<Idle> closing;  // closed once the lock is released
    std::lock_guard lock(mutex);
    closing.swap(idle);
  }

  const std::size_t max_idle;
  mutable std::mutex mutex;
  std::vector<Idle> idle;  // guarded by mutex; most recently kept last
};

// The pools that keep connections registered with one event loop; when the loop shuts down (before
// its sockets' own services do), their connections there become bare sockets and outlive it.
struct HttpConnectionPool::LoopHook : asio::execution_context::service {
  static inline asio::execution_context::id id;

  explicit LoopHook(asio::execution_context& loop) : service(loop) {}

  void watch(const std::shared_ptr<Impl>& pool) {
    std::lock_guard lock(mutex);
    std::erase_if(pools, [](const std::weak_ptr<Impl>& p) { return p.expired(); });
    for (const auto& p : pools) {
      if (!p.owner_before(pool) && !pool.owner_before(p)) return;
    }
    pools.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Impl>> watched;
    {
      std::lock_guard lock(mutex);
      watched.swap(pools);
    }
    for (const auto& weak : watched) {
      if (auto pool = weak.lock()) pool->leave_loop(context());
    }
  }

  std::mutex mutex;
  std::vector<std::weak_ptr<Impl>> pools;  // guarded by mutex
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
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  auto impl = impl_;
  const std::string origin = target.host + " " + target.port;
  http::request<http::string_body> req = build_request(spec, target, /*keep_alive=*/true);
  // A connection that stays idle is kept registered with this loop; the loop's hook learns of the
  // pool when one is first registered here.
  auto keep = [&](Idle connection, bool newly_registered) {
    if (newly_registered) asio::use_service<LoopHook>(loop).watch(impl);
    impl->keep(std::move(connection));
  };

  // An idle connection first; one the peer has closed meanwhile is dropped and the next one tried.
  // Once a request has gone out, a failure is the request's own (it may have reached the service)
  // unless the request could not be written at all.
  while (auto idle = impl->take(origin, loop)) {
    if (!still_open(idle->native())) continue;
    const bool newly_registered = !idle->stream;
    if (newly_registered && !idle->register_with(executor, loop)) continue;
    std::optional<HttpResponse> answer;
    bool reusable = false;
    try {
      answer = co_await exchange(*idle->stream, *idle->stream, req, spec, &reusable);
    } catch (const HttpClientError& e) {
      if (e.kind() != HttpErrorKind::write) throw;
    }
    if (!answer) continue;
    if (reusable) keep(std::move(*idle), newly_registered);
    co_return std::move(*answer);
  }

  auto endpoints = co_await resolve_within(executor, target, spec.timeouts.resolve);
  auto stream = std::make_unique<beast::tcp_stream>(executor);
  const bool v6 = co_await connect_to(*stream, endpoints, target, spec);
  bool reusable = false;
  HttpResponse answer = co_await exchange(*stream, *stream, req, spec, &reusable);
  if (reusable) keep(Idle(origin, v6, &loop, std::move(stream)), true);
  co_return answer;
}

bool is_timeout_error(const std::exception& e) {
  if (auto* http_error = dynamic_cast<const HttpClientError*>(&e)) return http_error->is_timeout();
  if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    return sys->code() == std::errc::timed_out;
  }
  if (auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) {
    const error_code& code = sys->code();
    return code == boost::system::errc::timed_out || code == beast::error::timeout || code == asio::error::timed_out;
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
