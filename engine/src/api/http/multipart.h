// multipart/form-data bodies (RFC 7578) as the upload routes receive them.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mnera {

// A body that is not well-formed multipart/form-data; the message says what is wrong.
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One part of a form: a text field or an uploaded file.
struct MultipartPart {
  std::string name;                     // the Content-Disposition `name`
  std::optional<std::string> filename;  // the `filename` as sent (backslashes kept), when given
  std::string content_type;             // the part's Content-Type, empty when absent
  std::string_view data;                // the part's bytes, exactly as sent, inside the parsed body
};

// The boundary of a "multipart/form-data; boundary=..." content type (quoted or not); throws
// MultipartError when the type is another one or has no boundary.
std::string multipart_boundary(std::string_view content_type);

// Splits a multipart/form-data body into its parts, in order, without copying their bytes: the
// parts refer into `body`, which must outlive them. Part bodies are binary-safe: only
// CRLF "--boundary" ends them. Throws MultipartError on a missing boundary line, an unterminated
// part, a part without Content-Disposition "form-data" and name, or a body without the closing
// delimiter.
std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body);
// A body that ends with the call would leave every part dangling.
std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string&& body) = delete;

// The first part of that name, or nullptr.
const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name);

}  // namespace mnera
