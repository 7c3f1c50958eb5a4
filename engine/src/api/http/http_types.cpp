/*
 * Implements the request and response types that route handlers see: header lookup by
 * ASCII-case-insensitive name over a field list kept in arrival order, turning a raw request
 * target into a decoded path and query pairs, and Response factories that set the status, the
 * content type and one of three body forms (string, file or pieces). set_target splits the target
 * at the first '?' and decodes the path without and each query field with plus-as-space through
 * url_decode, which repairs invalid UTF-8 before returning.
 */
#include "api/http/http_types.h"

#include <unistd.h>

#include <stdexcept>

#include "common/byte_budget.h"
#include "common/json_text.h"
#include "common/text.h"

namespace mnera {

namespace {

// Returns -1 for any non-hex character, which tells url_decode to keep a malformed escape
// literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Unequal lengths fail at once; otherwise bytes are compared after ascii_lower, so "Content-Type"
// equals "content-type".
bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A linear scan where the earliest matching field wins, so a repeated header yields its first
// value.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (header_name_equal(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (header_name_equal(key, name)) out.push_back(value);
  }
  return out;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

// Removing first keeps set from leaving duplicates; the new field is appended, so it moves to the
// end of the arrival order.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return header_name_equal(f.first, name); });
}

// Each match overwrites found, so "?x=1&x=2" gives "2"; names compare exactly, with case, unlike
// header names.
std::optional<std::string> Request::query_param(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : query) {
    if (key == name) found = value;
  }
  return found;
}

std::vector<std::string> Request::query_params(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : query) {
    if (key == name) out.push_back(value);
  }
  return out;
}

const std::string& Request::path_param(std::string_view name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) throw std::out_of_range("no path parameter " + std::string(name));
  return it->second;
}

// Example: "/a%20b?x=1&y=+" gives path "/a b" and query [("x","1"),("y"," ")]; path_params is left
// untouched.
void Request::set_target(std::string raw_target) {
  target = std::move(raw_target);
  std::string_view t = target;
  auto qpos = t.find('?');
  std::string_view raw_path = t.substr(0, qpos);
  // An absolute-form target ("http://host/path") names the path after its authority.
  if (auto scheme = raw_path.find("://"); scheme != std::string_view::npos && raw_path[0] != '/') {
    auto slash = raw_path.find('/', scheme + 3);
    raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
  }
  path = url_decode(raw_path, false);
  // Cleared so a second call replaces the pairs rather than adding to them.
  query.clear();
  if (qpos == std::string_view::npos) return;
  std::string_view rest = t.substr(qpos + 1);
  // Like the form decoding of the Python frameworks: "&"-separated, blank fields skipped,
  // a field without "=" has an empty value, "+" is a blank.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view field = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the empty fields of "a&&b" or a trailing "&".
    if (field.empty()) continue;
    auto eq = field.find('=');
    std::string name = url_decode(field.substr(0, eq), true);
    // A bare "flag" field gets an empty value rather than being dropped.
    std::string value = eq == std::string_view::npos ? std::string() : url_decode(field.substr(eq + 1), true);
    query.emplace_back(std::move(name), std::move(value));
  }
}

std::string wire_json(const nlohmann::ordered_json& value) {
  return json_text(value, JsonTextOptions{.ensure_ascii = false, .compact = true});
}

Response Response::json(const nlohmann::ordered_json& value, int status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = wire_json(value);
  return r;
}

Response Response::json_pieces(std::shared_ptr<AnswerPieces> pieces, int status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body_pieces = std::move(pieces);
  return r;
}

Response Response::detail(int status, nlohmann::ordered_json detail) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["detail"] = std::move(detail);
  return json(body, status);
}

Response Response::busy(nlohmann::ordered_json detail) {
  Response answer = Response::detail(503, std::move(detail));
  // set replaces any retry-after already on the detail answer, leaving one field.
  answer.headers.set("retry-after", std::to_string(BUDGET_RETRY_AFTER_SECONDS));
  return answer;
}

Response Response::text(std::string body, int status) {
  return bytes(std::move(body), "text/plain; charset=utf-8", status);
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::bytes(std::string body, std::string_view media_type, int status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::string(media_type));
  r.body = std::move(body);
  return r;
}

BodyFile::~BodyFile() {
  // release() leaves fd_ at -1, so a released descriptor is never closed here.
  if (fd_ >= 0) ::close(fd_);
}

Response Response::file(std::shared_ptr<BodyFile> file, std::string_view media_type, int status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::string(media_type));
  r.body_file = std::move(file);
  return r;
}

std::string url_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: a trailing "%4" or "%" is copied literally, as is
    // "%zz".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  // The repaired copy is made only when the decoded bytes are not valid UTF-8.
  return is_valid_utf8(out) ? out : repair_utf8(out);
}

}  // namespace mnera
