// The real engine program (with the local-model stand-in when a test needs recall), its database
// file, and short-hands for JSON requests and live events.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"

namespace mnera::test {

using json = nlohmann::json;

class EngineTest : public ::testing::Test {
 protected:
  // Starts the engine with these settings; with `model_service` also the stand-in it embeds with.
  void start(std::map<std::string, std::string> env = {}, bool model_service = false) {
    EngineProcessOptions options;
    if (model_service) {
      standin_ = std::make_unique<ModelStandin>();
      options.tollvex_endpoint_file = standin_->endpoint_file();
    }
    options.env = std::move(env);
    engine_ = std::make_unique<EngineProcess>(std::move(options));
  }
  void TearDown() override {
    engine_.reset();
    standin_.reset();
  }

  std::uint16_t port() const { return engine_->port(); }
  std::string db_path() const { return engine_->data_dir() + "/mnera.db"; }

  HttpReply post(const std::string& target, const json& body) { return post_json(port(), target, body); }
  HttpReply get(const std::string& target) { return http_call(port(), "GET", target); }

  // A request that must answer `status`; its JSON body.
  json post_ok(const std::string& target, const json& body, int status = 200) {
    return expect_json(post(target, body), status, target);
  }
  json get_ok(const std::string& target) { return expect_json(get(target), 200, target); }

  // Stores a memory through the remember route.
  void remember(const std::string& project, const std::string& content, const std::string& type = "fact",
                json tags = json::array()) {
    post_ok("/api/v1/remember", {{"content", content}, {"type", type}, {"project", project}, {"tags", tags}});
  }

  std::unique_ptr<ModelStandin> standin_;
  std::unique_ptr<EngineProcess> engine_;
};

}  // namespace mnera::test
