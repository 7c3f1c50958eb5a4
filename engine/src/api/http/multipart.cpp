#include "api/http/multipart.h"

#include <algorithm>

#include "api/http/http_types.h"
#include "common/text.h"

namespace mnera {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Parameters of a header value such as `form-data; name="file"; filename="a.md"`: the leading
// token, then name=value pairs whose values may be quoted strings. Inside a quoted string a
// backslash escapes only a double quote or another backslash and is kept otherwise, so Windows
// paths arrive as written.
struct HeaderValue {
  std::string token;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (header_name_equal(k, name)) return v;
    }
    return std::nullopt;
  }
};

HeaderValue parse_header_value(std::string_view value) {
  HeaderValue out;
  std::size_t i = 0;
  auto read_until = [&](std::string_view stops) {
    std::size_t start = i;
    while (i < value.size() && stops.find(value[i]) == std::string_view::npos) ++i;
    return trim_blanks(value.substr(start, i - start));
  };
  out.token = std::string(read_until(";"));
  while (i < value.size()) {
    ++i;  // the ';'
    std::string name(read_until("=;"));
    std::string val;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && is_space(value[i])) ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        bool closed = false;
        while (i < value.size()) {
          char c = value[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\' && i < value.size() && (value[i] == '"' || value[i] == '\\')) {
            val.push_back(value[i++]);
            continue;
          }
          val.push_back(c);
        }
        if (!closed) throw MultipartError("unterminated quoted string in part header");
        read_until(";");
      } else {
        val = std::string(read_until(";"));
      }
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(val));
  }
  return out;
}

MultipartPart parse_part(std::string_view raw) {
  auto head_end = raw.substr(0, MULTIPART_MAX_PART_HEAD_BYTES + 4).find("\r\n\r\n");
  if (head_end == std::string_view::npos && raw.size() > MULTIPART_MAX_PART_HEAD_BYTES + 4) {
    throw MultipartLimitError("a part's header is longer than " + std::to_string(MULTIPART_MAX_PART_HEAD_BYTES) +
                              " bytes");
  }
  std::string_view head;
  std::string_view data;
  if (raw.substr(0, 2) == kCrlf) {  // a part without header lines
    data = raw.substr(2);
  } else if (head_end == std::string_view::npos) {
    throw MultipartError("part header is not terminated");
  } else {
    head = raw.substr(0, head_end);
    data = raw.substr(head_end + 4);
  }
  MultipartPart part;
  bool disposition = false;
  while (!head.empty()) {
    auto eol = head.find(kCrlf);
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) throw MultipartError("malformed part header line");
    std::string_view name = trim_blanks(line.substr(0, colon));
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (header_name_equal(name, "content-disposition")) {
      HeaderValue hv = parse_header_value(value);
      if (!header_name_equal(hv.token, "form-data")) {
        throw MultipartError("part disposition is not form-data");
      }
      auto field = hv.param("name");
      if (!field) throw MultipartError("part has no field name");
      part.name = *field;
      part.filename = hv.param("filename");
      disposition = true;
    } else if (header_name_equal(name, "content-type")) {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) throw MultipartError("part has no Content-Disposition");
  part.data = data;
  return part;
}

// The next CRLF "--boundary" at or after `from` that really is a delimiter line: followed by "--"
// or by optional padding and CRLF. Data that merely starts like one stays inside the part.
std::size_t find_delimiter(std::string_view body, std::string_view inner, std::size_t from) {
  for (auto at = body.find(inner, from); at != std::string_view::npos; at = body.find(inner, at + 1)) {
    std::size_t after = at + inner.size();
    if (body.substr(after, 2) == "--") return at;
    while (after < body.size() && is_space(body[after])) ++after;
    if (body.substr(after, 2) == kCrlf) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string multipart_boundary(std::string_view content_type) {
  HeaderValue hv = parse_header_value(content_type);
  if (!header_name_equal(hv.token, "multipart/form-data")) {
    throw MultipartError("content type is not multipart/form-data");
  }
  auto boundary = hv.param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    throw MultipartError("multipart boundary is missing");
  }
  return *boundary;
}

std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body) {
  const std::string delimiter = "--" + multipart_boundary(content_type);
  const std::string inner = "\r\n" + delimiter;
  // The preamble ends at the first delimiter line, which may open the body directly.
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    pos = body.find(inner);
    if (pos == std::string_view::npos) throw MultipartError("multipart boundary not found in body");
    pos += inner.size();
  }
  std::vector<MultipartPart> parts;
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter; the epilogue is ignored
    // Transport padding may follow a delimiter before its CRLF.
    while (pos < body.size() && is_space(body[pos])) ++pos;
    if (body.substr(pos, 2) != kCrlf) throw MultipartError("malformed multipart delimiter line");
    pos += 2;
    if (parts.size() == MULTIPART_MAX_PARTS) {
      throw MultipartLimitError("a form may have at most " + std::to_string(MULTIPART_MAX_PARTS) + " parts");
    }
    auto end = find_delimiter(body, inner, pos);
    if (end == std::string_view::npos) throw MultipartError("multipart body is not terminated");
    parts.push_back(parse_part(body.substr(pos, end - pos)));
    pos = end + inner.size();
  }
}

const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name) {
  auto it = std::find_if(parts.begin(), parts.end(), [&](const MultipartPart& p) { return p.name == name; });
  return it == parts.end() ? nullptr : &*it;
}

}  // namespace mnera
