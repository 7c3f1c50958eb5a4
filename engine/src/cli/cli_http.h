// The command-line client's HTTP calls: one synchronous request each, behind a small interface so
// tests and other programs can stand in for the transport.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mnera::cli {

// A request that did not get an answer (refused connection, time-out, bad URL).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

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
};

// libcurl transport: 60-second time-out, no proxy for loopback addresses, and the API key header
// when MNERA_API_KEY is set.
class CurlHttp : public CliHttp {
 public:
  CurlHttp();
  HttpAnswer get(const std::string& url) override;
  HttpAnswer post(const std::string& url, const std::string& json_body) override;
  HttpAnswer post_form(const std::string& url, const std::vector<FormPart>& parts) override;

 private:
  std::string api_key_;
};

}  // namespace mnera::cli
