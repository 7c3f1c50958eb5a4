// The local-model stand-in (build/bin/mnera-model-standin) as a test fixture: started on a free
// loopback port with its endpoint file in a temporary folder, stopped at destruction.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace mnera::test {

struct StandinOptions {
  std::optional<std::string> token;  // nullopt: the stand-in's random token; "" turns the check off
  bool control = true;               // serve /control/ (inject, rules, requests, reset)
  std::string script_file;           // --script rules file
  std::vector<std::string> extra_args;

  static StandinOptions with_token(std::string token) {
    StandinOptions o;
    o.token = std::move(token);
    return o;
  }
};

class ModelStandin {
 public:
  // Starts the stand-in and waits (bounded) until its endpoint file names it; throws when it
  // does not come up.
  explicit ModelStandin(StandinOptions options = {});
  ~ModelStandin();
  ModelStandin(const ModelStandin&) = delete;

  // Starts it again after stop(); it then listens on a new port and rewrites the endpoint file.
  void start();
  // SIGTERM and wait; the stand-in removes its endpoint file. Safe when already stopped.
  void stop();
  bool running();

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  // Path of the endpoint file ({"baseUrl", "token", "pid"}); absent while stopped.
  std::string endpoint_file() const { return dir_.file("tollvex-endpoint.json"); }
  std::string stdout_text() const;

  // Test controls (see tools/model_standin/README.md); each is one blocking request.
  void inject(const nlohmann::json& spec);
  void add_rules(const nlohmann::json& rules);
  nlohmann::json requests();  // the "requests" list
  void reset();

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body);

  StandinOptions options_;
  TempDir dir_;
  std::optional<Process> process_;
  std::string base_url_;
  std::string token_;
};

}  // namespace mnera::test
