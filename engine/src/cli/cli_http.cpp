#include "cli/cli_http.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace mnera::cli {
namespace {

constexpr long kTimeoutSeconds = 60;
constexpr const char* kApiKeyHeader = "X-Mnera-Key: ";

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

// Where an answer's body goes as it arrives: held up to a bound, or, for a download whose status
// says it succeeded, written to a file.
struct Receiver {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  OutputFile* file = nullptr;
  std::uint64_t max_held = MAX_ANSWER_BYTES;
  bool too_large = false;
  bool write_failed = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t n, void* out) {
  auto& r = *static_cast<Receiver*>(out);
  const std::size_t bytes = size * n;
  if (r.file) {
    long status = 0;
    curl_easy_getinfo(r.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 400) {
      if (!r.file->write(data, bytes)) {
        r.write_failed = true;
        return 0;
      }
      return bytes;
    }
  }
  if (bytes > r.max_held - r.body->size()) {
    r.too_large = true;
    return 0;  // ends the transfer
  }
  r.body->append(data, bytes);
  return bytes;
}

struct Easy {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~Easy() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

class Request {
 public:
  Request(const std::string& url, const std::string& api_key, std::uint64_t max_answer_bytes) {
    static CurlGlobal global;
    easy_.handle = curl_easy_init();
    if (!easy_.handle) throw TransportError("cannot create an HTTP request");
    receiver_.handle = easy_.handle;
    receiver_.body = &answer_.body;
    receiver_.max_held = max_answer_bytes;
    curl_easy_setopt(easy_.handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_.handle, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(easy_.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_.handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy_.handle, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(easy_.handle, CURLOPT_WRITEDATA, &receiver_);
    // An answer that declares a larger body is refused before any of it is read.
    curl_easy_setopt(easy_.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));
    if (!api_key.empty()) add_header(kApiKeyHeader + api_key);
  }

  // A successful answer's body goes to `file` instead, whatever its size.
  void download_to(OutputFile& file) {
    receiver_.file = &file;
    curl_easy_setopt(easy_.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(0));
  }

  void add_header(const std::string& line) { easy_.headers = curl_slist_append(easy_.headers, line.c_str()); }
  CURL* handle() { return easy_.handle; }
  Easy& easy() { return easy_; }

  HttpAnswer perform(const std::string& url) {
    if (easy_.headers) curl_easy_setopt(easy_.handle, CURLOPT_HTTPHEADER, easy_.headers);
    CURLcode rc = curl_easy_perform(easy_.handle);
    if (receiver_.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      throw TransportError("the answer of " + url + " is larger than " + std::to_string(receiver_.max_held) +
                           " bytes, more than any answer of the engine needs; refused");
    }
    if (receiver_.write_failed) throw OutputError(receiver_.file->error());
    if (rc != CURLE_OK) {
      throw TransportError(std::string("cannot reach the engine at ") + url + ": " + curl_easy_strerror(rc));
    }
    curl_easy_getinfo(easy_.handle, CURLINFO_RESPONSE_CODE, &answer_.status);
    return std::move(answer_);
  }

 private:
  Easy easy_;
  HttpAnswer answer_;
  Receiver receiver_;
};

}  // namespace

CurlHttp::CurlHttp(std::uint64_t max_answer_bytes) : max_answer_bytes_(max_answer_bytes) {
  if (const char* key = std::getenv("MNERA_API_KEY")) api_key_ = key;
}

HttpAnswer CurlHttp::get(const std::string& url) {
  Request r(url, api_key_, max_answer_bytes_);
  curl_easy_setopt(r.handle(), CURLOPT_HTTPGET, 1L);
  return r.perform(url);
}

namespace {

void set_json_body(Request& r, const std::string& json_body) {
  r.add_header("Content-Type: application/json");
  curl_easy_setopt(r.handle(), CURLOPT_POST, 1L);
  curl_easy_setopt(r.handle(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(r.handle(), CURLOPT_POSTFIELDS, json_body.data());
}

}  // namespace

HttpAnswer CliHttp::post_to_file(const std::string& url, const std::string& json_body, OutputFile& file) {
  HttpAnswer answer = post(url, json_body);
  if (answer.status >= 400) return answer;
  if (!file.write(answer.body.data(), answer.body.size())) throw OutputError(file.error());
  answer.body.clear();
  return answer;
}

HttpAnswer CurlHttp::post(const std::string& url, const std::string& json_body) {
  Request r(url, api_key_, max_answer_bytes_);
  set_json_body(r, json_body);
  return r.perform(url);
}

HttpAnswer CurlHttp::post_to_file(const std::string& url, const std::string& json_body, OutputFile& file) {
  Request r(url, api_key_, max_answer_bytes_);
  set_json_body(r, json_body);
  r.download_to(file);
  return r.perform(url);
}

HttpAnswer CurlHttp::post_form(const std::string& url, const std::vector<FormPart>& parts) {
  Request r(url, api_key_, max_answer_bytes_);
  curl_mime* mime = curl_mime_init(r.handle());
  r.easy().mime = mime;
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, part.name.c_str());
    curl_mime_data(p, part.data.data(), part.data.size());
    if (part.filename) curl_mime_filename(p, part.filename->c_str());
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  curl_easy_setopt(r.handle(), CURLOPT_MIMEPOST, mime);
  return r.perform(url);
}

}  // namespace mnera::cli
