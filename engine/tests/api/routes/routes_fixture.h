// The real engine program with the local-model stand-in, and short-hands for its REST routes.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/engine_process.h"
#include "support/http_test_client.h"
#include "support/model_standin.h"

namespace mnera::test {

using json = nlohmann::json;

class EngineRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<ModelStandin>();
    EngineProcessOptions options;
    options.tollvex_endpoint_file = standin_->endpoint_file();
    options.env = engine_env();
    engine_ = std::make_unique<EngineProcess>(std::move(options));
  }
  void TearDown() override {
    engine_.reset();
    standin_.reset();
  }

  // Settings of the engine under test.
  virtual std::map<std::string, std::string> engine_env() const { return {}; }

  std::uint16_t port() const { return engine_->port(); }
  ModelStandin& standin() { return *standin_; }

  HttpReply post(const std::string& target, const json& body, Headers headers = {}) {
    return post_json(port(), target, body, std::move(headers));
  }
  HttpReply get(const std::string& target, Headers headers = {}) {
    return http_call(port(), "GET", target, std::move(headers));
  }
  // POST that must answer `status`; its JSON body.
  json post_ok(const std::string& target, const json& body, Headers headers = {}, int status = 200) {
    return expect_json(post(target, body, std::move(headers)), status, target);
  }
  json get_ok(const std::string& target) { return expect_json(get(target), 200, target); }

  // Stores a memory; `extra` members are added to the request.
  json remember(const std::string& content, const std::string& type = "fact", json extra = json::object(),
                Headers headers = {}) {
    json body = {{"content", content}, {"type", type}};
    body.update(extra);
    return post_ok("/api/v1/remember", body, std::move(headers));
  }
  json recall(json body, Headers headers = {}, const std::string& flags = "") {
    return post_ok("/api/v1/recall" + flags, body, std::move(headers));
  }
  // The stored record of a memory (archived ones included).
  json memory(const std::string& id) {
    return post_ok("/api/v1/get", {{"memory_id", id}, {"include_archived", true}})["memory"];
  }
  // Caller headers naming an agent.
  static Headers agent(const std::string& id) {
    Headers h;
    h.set("x-agent-id", id);
    return h;
  }
  static json contents_of(const json& memories) {
    json out = json::array();
    for (const auto& m : memories) out.push_back(m["content"]);
    return out;
  }

  std::unique_ptr<ModelStandin> standin_;
  std::unique_ptr<EngineProcess> engine_;
};

}  // namespace mnera::test
