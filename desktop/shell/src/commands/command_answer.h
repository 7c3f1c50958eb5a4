// The answer of one UI command: a JSON value on success, or the English message the page receives
// as the rejection reason. Command bodies return it; the dispatcher turns it into the page's answer.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace mnera::shell {

struct CommandAnswer {
  bool ok = true;
  nlohmann::ordered_json value;  // on success
  std::string message;           // on failure

  // A successful answer carrying `v` (null for "no value").
  static CommandAnswer success(nlohmann::ordered_json v = nullptr) { return {true, std::move(v), {}}; }
  // A failed answer whose reason is `text`.
  static CommandAnswer failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

}  // namespace mnera::shell
