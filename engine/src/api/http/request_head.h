// The engine's view of a parsed HTTP request head, and the Host and framing checks the server
// applies to it before anything else. Internal to the HTTP server (and to the fuzz target that feeds it heads
// without sockets).
#pragma once
#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "api/http/http_types.h"

namespace mnera {

// Most bytes of one request head.
inline constexpr std::size_t REQUEST_HEADER_LIMIT = 64 * 1024;

// The request of a head: method, target (path and query decoded), headers in order; no body.
template <class Fields>
Request request_head(const boost::beast::http::request_header<Fields>& h, const std::string& remote) {
  Request r;
  r.method = std::string(h.method_string());
  r.set_target(std::string(h.target()));
  for (const auto& field : h) r.headers.add(std::string(field.name_string()), std::string(field.value()));
  r.remote = remote;
  return r;
}

// A request whose Host is missing (HTTP/1.1), given twice, or contradicted by an absolute-form
// target naming another authority.
template <class Fields>
bool bad_host(const boost::beast::http::request_header<Fields>& h) {
  namespace http = boost::beast::http;
  std::size_t hosts = h.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return true;
  std::string_view target = h.target();
  auto scheme = target.find("://");
  if (target.empty() || target.front() == '/' || scheme == std::string_view::npos) return false;
  std::string_view authority = target.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return hosts == 0 || !boost::beast::iequals(authority, h[http::field::host]);
}

// A request whose body this server cannot frame: a Transfer-Encoding other than the one coding
// "chunked" (the only one it decodes; "chunked, identity" or an unknown coding leaves the end of
// the body unknown), Transfer-Encoding beside Content-Length, or Transfer-Encoding in HTTP/1.0.
// Such a request is answered 400 and its connection closed: whatever follows cannot be told apart
// from its body.
template <class Fields>
bool bad_framing(const boost::beast::http::request_header<Fields>& h) {
  namespace http = boost::beast::http;
  if (h.count(http::field::transfer_encoding) == 0) return false;
  if (h.version() < 11 || h.count(http::field::content_length) > 0) return true;
  std::size_t codings = 0;
  bool chunked_last = false;
  auto [first, last] = h.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      std::string_view item = list.substr(0, list.find(','));
      list.remove_prefix(std::min(list.size(), item.size() + 1));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;  // empty list elements do not count
      ++codings;
      chunked_last = boost::beast::iequals(item, "chunked");
    }
  }
  return codings != 1 || !chunked_last;
}

}  // namespace mnera
