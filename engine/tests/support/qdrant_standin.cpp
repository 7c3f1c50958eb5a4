#include "support/qdrant_standin.h"

#include <stdexcept>

#include "common/http_client.h"
#include "support/test_support.h"

namespace mnera::test {

QdrantStandin::QdrantStandin(bool control) : control_(control) { start(); }

QdrantStandin::~QdrantStandin() { stop(); }

void QdrantStandin::start() {
  ProcessOptions options;
  options.argv = {bin_path("mnera-qdrant-standin"), "--host", "127.0.0.1", "--port", "0"};
  if (control_) options.argv.push_back("--control");
  process_.emplace(Process::spawn(std::move(options)));
  const std::string marker = "listening on ";
  bool up = wait_until([&] { return process_->stdout_text().find('\n') != std::string::npos || !process_->running(); },
                       std::chrono::seconds(20));
  std::string out = process_->stdout_text();
  auto at = out.find(marker);
  if (!up || at == std::string::npos) {
    process_.reset();
    throw std::runtime_error("mnera-qdrant-standin did not start: " + out);
  }
  base_url_ = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
}

void QdrantStandin::stop() {
  if (process_) process_->stop();
}

nlohmann::json QdrantStandin::api(const std::string& method, const std::string& path, const nlohmann::json& body) {
  HttpRequestSpec spec;
  spec.method = method;
  spec.url = base_url_ + path;
  if (!body.is_null()) spec.body = body.dump();
  spec.timeouts = HttpTimeouts::all(std::chrono::seconds(10));
  HttpResponse res = run_sync(http_request(std::move(spec)));
  return nlohmann::json::parse(res.body);
}

void QdrantStandin::inject(const nlohmann::json& spec) {
  auto answer = api("POST", "/control/inject", spec);
  if (!answer.value("ok", false)) throw std::runtime_error("stand-in inject failed: " + answer.dump());
}

nlohmann::json QdrantStandin::requests() { return api("GET", "/control/requests")["requests"]; }

std::vector<nlohmann::json> QdrantStandin::requests_of(const std::string& route) {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests()) {
    if (r.value("route", "") == route) out.push_back(r);
  }
  return out;
}

void QdrantStandin::reset() { api("POST", "/control/reset", nlohmann::json::object()); }

}  // namespace mnera::test
