// Text generation of the stand-in: scripted (contains -> answer) rules first, then deterministic
// answers shaped for the prompts the engine sends (conflict check, extraction, audit, reasoning).
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Answers `answer` to a prompt that contains `contains` (and, when set, asks for `model`).
struct GenerationRule {
  std::string contains;
  std::optional<std::string> model;
  std::string answer;
};

// Reads rules from a JSON list of {"contains": text, "answer": text or any JSON (sent as its
// compact text), "model": optional text}. Throws std::invalid_argument on another shape.
std::vector<GenerationRule> parse_rules(const nlohmann::json& rules);

class Generator {
 public:
  explicit Generator(std::vector<GenerationRule> script_rules) : script_rules_(std::move(script_rules)) {}

  // Rules added at run time; they are tried before the script's rules, newest first.
  void add_rules(std::vector<GenerationRule> rules);
  void clear_added_rules() { added_rules_.clear(); }

  // The answer for `prompt` (the full prompt as sent) from `model`.
  std::string answer(std::string_view model, std::string_view prompt) const;

 private:
  std::vector<GenerationRule> script_rules_;
  std::vector<GenerationRule> added_rules_;
};

// The built-in answer without any rule (exposed for tests of the stand-in itself).
std::string builtin_answer(std::string_view prompt);

}  // namespace standin
