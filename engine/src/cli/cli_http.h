// The command-line client's HTTP calls: one synchronous request each, behind a small interface so
// tests and other programs can stand in for the transport.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/output_file.h"

namespace mnera::cli {

// A request that did not get an answer (refused connection, time-out, bad URL).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // empty when it went to a file (post_to_file)
};

// Largest answer the client holds: far above any answer of the engine's JSON routes, whose
// lists are paged and cut to budgets. A larger one is refused, not read to its end.
inline constexpr std::uint64_t MAX_ANSWER_BYTES = 256ull << 20;

// One part of a multipart/form-data upload.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;  // set for a file part
  std::string content_type;             // for a file part
};

class CliHttp {
 public:
  virtual ~CliHttp() = default;
  // GET `url`; throws TransportError when no answer arrives.
  virtual HttpAnswer get(const std::string& url) = 0;
  // POST `url` with a JSON body.
  virtual HttpAnswer post(const std::string& url, const std::string& json_body) = 0;
  // POST `url` with a multipart/form-data body of these parts.
  virtual HttpAnswer post_form(const std::string& url, const std::vector<FormPart>& parts) = 0;
  // POST `url` with a JSON body, and write a successful answer's body (status below 400) to `file`
  // as it arrives rather than holding it, so that a download of any size fits; a failed answer's
  // body is held as post's, and nothing of it is written. Throws OutputError when the file cannot
  // be written. Here: post, then the held body written.
  virtual HttpAnswer post_to_file(const std::string& url, const std::string& json_body, OutputFile& file);
};

// libcurl transport: 60-second time-out, no proxy for loopback addresses, the API key header
// when MNERA_API_KEY is set, and answers held only up to `max_answer_bytes` (TransportError
// beyond, as soon as the answer declares or brings more).
class CurlHttp : public CliHttp {
 public:
  explicit CurlHttp(std::uint64_t max_answer_bytes = MAX_ANSWER_BYTES);
  HttpAnswer get(const std::string& url) override;
  HttpAnswer post(const std::string& url, const std::string& json_body) override;
  HttpAnswer post_form(const std::string& url, const std::vector<FormPart>& parts) override;
  HttpAnswer post_to_file(const std::string& url, const std::string& json_body, OutputFile& file) override;

 private:
  std::string api_key_;
  const std::uint64_t max_answer_bytes_;
};

}  // namespace mnera::cli
