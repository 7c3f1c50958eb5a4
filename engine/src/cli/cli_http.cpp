#include "cli/cli_http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace mnera::cli {
namespace {

constexpr long kTimeoutSeconds = 60;
constexpr const char* kApiKeyHeader = "X-Mnera-Key: ";

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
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
  Request(const std::string& url, const std::string& api_key) {
    static CurlGlobal global;
    easy_.handle = curl_easy_init();
    if (!easy_.handle) throw TransportError("cannot create an HTTP request");
    curl_easy_setopt(easy_.handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_.handle, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(easy_.handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_.handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy_.handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy_.handle, CURLOPT_WRITEDATA, &answer_.body);
    if (!api_key.empty()) add_header(kApiKeyHeader + api_key);
  }

  void add_header(const std::string& line) { easy_.headers = curl_slist_append(easy_.headers, line.c_str()); }
  CURL* handle() { return easy_.handle; }
  Easy& easy() { return easy_; }

  HttpAnswer perform(const std::string& url) {
    if (easy_.headers) curl_easy_setopt(easy_.handle, CURLOPT_HTTPHEADER, easy_.headers);
    CURLcode rc = curl_easy_perform(easy_.handle);
    if (rc != CURLE_OK) {
      throw TransportError(std::string("cannot reach the engine at ") + url + ": " + curl_easy_strerror(rc));
    }
    curl_easy_getinfo(easy_.handle, CURLINFO_RESPONSE_CODE, &answer_.status);
    return std::move(answer_);
  }

 private:
  Easy easy_;
  HttpAnswer answer_;
};

}  // namespace

CurlHttp::CurlHttp() {
  if (const char* key = std::getenv("MNERA_API_KEY")) api_key_ = key;
}

HttpAnswer CurlHttp::get(const std::string& url) {
  Request r(url, api_key_);
  curl_easy_setopt(r.handle(), CURLOPT_HTTPGET, 1L);
  return r.perform(url);
}

HttpAnswer CurlHttp::post(const std::string& url, const std::string& json_body) {
  Request r(url, api_key_);
  r.add_header("Content-Type: application/json");
  curl_easy_setopt(r.handle(), CURLOPT_POST, 1L);
  curl_easy_setopt(r.handle(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(r.handle(), CURLOPT_POSTFIELDS, json_body.data());
  return r.perform(url);
}

HttpAnswer CurlHttp::post_form(const std::string& url, const std::vector<FormPart>& parts) {
  Request r(url, api_key_);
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
