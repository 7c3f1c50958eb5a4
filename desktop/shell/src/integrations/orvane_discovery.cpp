#include "integrations/orvane_discovery.h"

#include <curl/curl.h>

#include <cstddef>
#include <memory>

namespace mnera::shell {
namespace {

constexpr const char* NOT_RESPONDING = "Agent Sorvik engine is not responding on localhost:8767";
constexpr const char* NOT_HEALTHY = "Agent Sorvik engine health check did not report healthy";
constexpr const char* PROTOCOL_MISMATCH = "Agent Sorvik protocol mismatch (expected 1)";
// A health answer is a few dozen bytes; anything far larger is not the assistant engine.
constexpr std::size_t MAX_HEALTH_BODY = 64 * 1024;

struct Body {
  std::string text;
  bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->text.size() + n > MAX_HEALTH_BODY) {
    body->overflow = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, n);
  return n;
}

nlohmann::ordered_json record(bool available, bool compatible, nlohmann::ordered_json version,
                              nlohmann::ordered_json protocol, nlohmann::ordered_json reason) {
  return {{"available", available},          {"compatible", compatible},    {"version", std::move(version)},
          {"protocol", std::move(protocol)}, {"reason", std::move(reason)}, {"foreign_engine", false}};
}

nlohmann::ordered_json not_responding() { return record(false, false, nullptr, nullptr, NOT_RESPONDING); }

}  // namespace

nlohmann::ordered_json judge_orvane_health(const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return not_responding();
  bool healthy = false;
  nlohmann::ordered_json version = nullptr;
  nlohmann::ordered_json protocol = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("healthy"); it != doc.end() && it->is_boolean()) healthy = it->get<bool>();
    if (auto it = doc.find("version"); it != doc.end() && it->is_string()) version = *it;
    if (auto it = doc.find("protocol"); it != doc.end()) {
      // Whole numbers only: negatives, fractions (also 1.0) and numbers beyond 64 bits give null.
      if (it->is_number_unsigned())
        protocol = it->get<unsigned long long>();
      else if (it->is_number_integer() && it->get<long long>() >= 0)
        protocol = static_cast<unsigned long long>(it->get<long long>());
    }
  }
  if (!healthy) return record(false, false, version, protocol, NOT_HEALTHY);
  if (protocol.is_number() && protocol.get<unsigned long long>() == ORVANE_EXPECTED_PROTOCOL)
    return record(true, true, version, protocol, nullptr);
  return record(true, false, version, protocol, PROTOCOL_MISMATCH);
}

nlohmann::ordered_json discover_orvane_engine_at(const std::string& base_url, std::chrono::milliseconds limit) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return not_responding();
  const std::string url = base_url + "/health";
  Body body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // A local probe: never through a proxy, plain http only, redirects followed within bounds.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK || body.overflow) return not_responding();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 || status == 0) return not_responding();
  return judge_orvane_health(body.text);
}

nlohmann::ordered_json discover_orvane_engine() {
  return discover_orvane_engine_at(ORVANE_ENGINE_BASE_URL, std::chrono::seconds(2));
}

}  // namespace mnera::shell
