// The engine's own small HTTP request and response types. Route handlers see only these, so they
// compile without Beast, and tests can call the application without sockets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.h"

namespace mnera {

// True when the two header names are equal ignoring ASCII case.
bool header_name_equal(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> all(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces every field of the name by one.
  void set(std::string_view name, std::string value);
  // Adds a field, keeping existing ones of the same name.
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// One HTTP request as the routes see it.
struct Request {
  std::string method;  // upper case: "GET", "POST", ...
  std::string target;  // the request target as received: path and query, still encoded
  std::string path;    // the percent-decoded path, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded name/value pairs, in order
  Headers headers;
  std::string body;
  std::map<std::string, std::string, std::less<>> path_params;  // filled by the router
  std::string remote;                                           // "address:port" of the peer, empty in-process
  // The parsed body of a route that takes JSON (see RouteOptions); null when the body was empty.
  nlohmann::ordered_json body_json;

  // The first value of a header, or nullopt.
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // The value of a query parameter, the last one when repeated (like the Python framework's
  // scalar parameters), or nullopt.
  std::optional<std::string> query_param(std::string_view name) const;
  // Every value of a repeated query parameter, in order.
  std::vector<std::string> query_params(std::string_view name) const;
  // A path parameter by its name in the route pattern; throws std::out_of_range when unknown.
  const std::string& path_param(std::string_view name) const;

  // Builds `target`, `path` and `query` from a raw request target ("/a%20b?x=1&y=+").
  void set_target(std::string raw_target);
};

// One HTTP answer.
// A file whose bytes from its start are an answer's body: a download too large to hold in
// memory. The descriptor is closed when the last owner lets go (or once it is released).
class BodyFile {
 public:
  explicit BodyFile(int fd) : fd_(fd) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  int fd() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An answer body made in pieces, for answers that can be large (a page of whole memories): the
// server makes one piece at a time and holds it against the engine's budget of bytes in flight
// from before it is made until its client has read it, so that an answer holds a piece, never its
// whole body, and a client that does not read stops its making. The body is the pieces in order.
class AnswerPieces {
 public:
  virtual ~AnswerPieces() = default;
  // The most bytes that making and holding the next piece may take; 0 when none is left.
  virtual std::uint64_t next_bound() const = 0;
  // The largest next_bound() of any piece of the answer, known before the first is made: an
  // answer whose piece could never fit the budget is refused rather than begun.
  virtual std::uint64_t largest_bound() const = 0;
  // Makes the next piece (its CPU work off the event loop). Called one at a time, only while
  // next_bound() is above 0; the caller keeps this object alive until it completes.
  virtual Task<std::string> next() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file's content and `body` is not sent.
  std::shared_ptr<BodyFile> body_file;
  // When set, the body is made by these pieces (sent with chunked transfer encoding) and `body`
  // is not sent.
  std::shared_ptr<AnswerPieces> body_pieces;

  // A JSON answer ("application/json", compact, UTF-8 as is), the way the routes answer.
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  // {"detail": detail}: the shape of every route-made error.
  static Response detail(int status, nlohmann::ordered_json detail);
  // A plain-text answer ("text/plain; charset=utf-8").
  static Response text(std::string body, int status = 200);
  // An answer without body (204, 202 without content, ...).
  static Response empty(int status);
  // Raw bytes with the given media type (downloads).
  static Response bytes(std::string body, std::string_view media_type, int status = 200);
  // A file's content with the given media type (large downloads).
  static Response file(std::shared_ptr<BodyFile> file, std::string_view media_type, int status = 200);
  // A JSON answer made in pieces.
  static Response json_pieces(std::shared_ptr<AnswerPieces> pieces, int status = 200);
  // 503 {"detail": detail} with Retry-After: the engine holds too many bytes for requests in
  // flight to take this one now.
  static Response busy(nlohmann::ordered_json detail);
};

// The compact JSON text of an answer or a live event: "," and ":" separators, non-ASCII written
// as UTF-8.
std::string wire_json(const nlohmann::ordered_json& value);

// Percent-decodes a URL component; "+" becomes a blank when `plus_as_space`. Malformed escapes
// stay as they are; invalid UTF-8 in the result becomes U+FFFD.
std::string url_decode(std::string_view text, bool plus_as_space);

}  // namespace mnera
