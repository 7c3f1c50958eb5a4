// Reading a UI command's named arguments from its payload, in the order the command names them.
// The first argument that fails decides the call's message ("invalid args `{key}` for command
// `{command}`: {cause}"); once one has failed, later reads answer nothing and change nothing.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/llm_provider.h"

namespace mnera::shell {

// What the page sent with a command: a JSON value whose object members are the named arguments,
// or raw bytes (then no argument can be read).
struct CommandPayload {
  nlohmann::json args = nlohmann::json::object();
  bool bytes = false;
};

class CommandArgs {
 public:
  CommandArgs(std::string command, const CommandPayload& payload) : command_(std::move(command)), payload_(payload) {}

  // A required string.
  std::optional<std::string> string(const std::string& key);
  // A required boolean.
  std::optional<bool> boolean(const std::string& key);
  // A required unsigned 32-bit integer (0 to 4294967295; no fraction).
  std::optional<std::uint32_t> u32(const std::string& key);
  // A required list of strings.
  std::optional<std::vector<std::string>> strings(const std::string& key);
  // An optional boolean: a missing member or null is "not given" (the inner nullopt).
  std::optional<std::optional<bool>> optional_boolean(const std::string& key);
  // A required model-provider record (object of the five fields, or an array of five strings).
  std::optional<LlmProviderConfig> llm_provider(const std::string& key);

  // The message of the first argument that failed, if any.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // The member `key`, or nullptr after recording the missing-key (or bytes-payload) failure.
  const nlohmann::json* member(const std::string& key, bool required);
  void fail(const std::string& key, const std::string& cause);

  std::string command_;
  const CommandPayload& payload_;
  std::optional<std::string> failure_;
};

}  // namespace mnera::shell
