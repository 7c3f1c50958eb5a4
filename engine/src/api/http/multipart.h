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

// A form beyond the bounds below; what() names the bound. Answered 413.
class MultipartLimitError : public MultipartError {
 public:
  using MultipartError::MultipartError;
};

// Most parts of one form: no route reads more than three fields, so a form of more is refused
// before its part list grows (a list of millions of tiny parts would hold more than the body).
inline constexpr std::size_t MULTIPART_MAX_PARTS = 16;
// Longest header block of one part; its name, file name and type are copied out of it.
inline constexpr std::size_t MULTIPART_MAX_PART_HEAD_BYTES = 16 * 1024;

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
// delimiter; MultipartLimitError at the part past MULTIPART_MAX_PARTS or a part header longer than
// MULTIPART_MAX_PART_HEAD_BYTES.
std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body);
// A body that ends with the call would leave every part dangling.
std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string&& body) = delete;

// The first part of that name, or nullptr.
const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name);

}  // namespace mnera
