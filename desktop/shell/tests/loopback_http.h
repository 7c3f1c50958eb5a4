// HTTP calls of the shell's tests over loopback (no proxy), with libcurl.
#pragma once
#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>

namespace mnera::shell {

// A GET (no body) or JSON POST over loopback; answers the status (0 when nothing answered) and body.
inline std::pair<long, std::string> http_call(const std::string& url, const std::optional<std::string>& post_body,
                                              const std::string& api_key = "", long timeout_ms = 2000) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  if (!api_key.empty()) headers = curl_slist_append(headers, ("X-Mnera-Key: " + api_key).c_str());
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (post_body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return {status, answer};
}

}  // namespace mnera::shell
