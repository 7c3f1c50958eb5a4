#include "support/model_standin.h"

#include <fstream>
#include <stdexcept>

#include "common/http_client.h"

namespace mnera::test {

ModelStandin::ModelStandin(StandinOptions options) : options_(std::move(options)) { start(); }

ModelStandin::~ModelStandin() { stop(); }

void ModelStandin::start() {
  std::vector<std::string> argv = {
      bin_path("mnera-model-standin"), "--host", "127.0.0.1", "--port", "0", "--endpoint-file", endpoint_file()};
  if (options_.token) {
    argv.push_back("--token");
    argv.push_back(*options_.token);
  }
  if (options_.control) argv.push_back("--control");
  if (!options_.script_file.empty()) {
    argv.push_back("--script");
    argv.push_back(options_.script_file);
  }
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  ProcessOptions process_options;
  process_options.argv = std::move(argv);
  process_.emplace(Process::spawn(std::move(process_options)));

  const int pid = process_->pid();
  nlohmann::json endpoint;
  bool published = wait_until(
      [&] {
        std::ifstream in(endpoint_file());
        if (!in) return !process_->running();
        endpoint = nlohmann::json::parse(in, nullptr, false);
        return endpoint.is_object() && endpoint.value("pid", 0) == pid;
      },
      std::chrono::seconds(20));
  if (!published || !endpoint.is_object() || endpoint.value("pid", 0) != pid) {
    process_.reset();
    throw std::runtime_error("mnera-model-standin did not publish its endpoint");
  }
  base_url_ = endpoint.value("baseUrl", "");
  token_ = endpoint.value("token", "");
}

void ModelStandin::stop() {
  if (process_) process_->stop();
}

bool ModelStandin::running() { return process_ && process_->running(); }

std::string ModelStandin::stdout_text() const { return process_ ? process_->stdout_text() : ""; }

nlohmann::json ModelStandin::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  HttpRequestSpec spec;
  spec.method = method;
  spec.url = base_url_ + path;
  if (!token_.empty()) spec.headers.emplace_back("x-tollvex-token", token_);
  if (!body.is_null()) spec.body = body.dump();
  spec.timeouts = HttpTimeouts::all(std::chrono::seconds(10));
  HttpResponse res = run_sync(http_request(std::move(spec)));
  if (res.status != 200) {
    throw std::runtime_error("stand-in control " + path + " answered " + std::to_string(res.status) + ": " + res.body);
  }
  return nlohmann::json::parse(res.body);
}

void ModelStandin::inject(const nlohmann::json& spec) { control("POST", "/control/inject", spec); }

void ModelStandin::add_rules(const nlohmann::json& rules) { control("POST", "/control/rules", rules); }

nlohmann::json ModelStandin::requests() { return control("GET", "/control/requests", nullptr)["requests"]; }

void ModelStandin::reset() { control("POST", "/control/reset", nlohmann::json::object()); }

}  // namespace mnera::test
