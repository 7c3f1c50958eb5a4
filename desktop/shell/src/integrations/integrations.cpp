#include "integrations/integrations.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>

#include "common/text.h"
#include "host/captured_run.h"
#include "host/halvorn_paths.h"

namespace mnera::shell {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* KNOWN_CLIENTS[] = {"claude", "codex"};

// The node program to run: the first node of PATH, else the bare name for the system's own lookup.
std::string node_program() {
  const char* path_value = std::getenv("PATH");
  if (path_value == nullptr) return "node";
  auto found = find_in_path(path_value);
  if (!found) return "node";
  std::string text = found->string();
  // A node found in the working folder (an empty PATH piece) must not be looked up in PATH again.
  if (text.find('/') == std::string::npos) text = "./" + text;
  return text;
}

// Runs one installer run on a thread of its own; a failure of the thread itself becomes its text.
std::future<CommandAnswer> start_run(std::vector<std::string> args) {
  try {
    return std::async(std::launch::async, [args = std::move(args)] { return run_integrations_cli(args); });
  } catch (const std::exception& e) {
    std::promise<CommandAnswer> failed;
    failed.set_value(CommandAnswer::failure(e.what()));
    return failed.get_future();
  }
}

CommandAnswer wait_run(std::future<CommandAnswer>& run) {
  try {
    return run.get();
  } catch (const std::exception& e) {
    return CommandAnswer::failure(e.what());
  }
}

}  // namespace

std::optional<std::vector<std::string>> apply_arguments(const std::vector<std::string>& clients,
                                                        std::optional<bool> wsl) {
  std::string selected;
  for (const char* known : KNOWN_CLIENTS) {
    bool named = false;
    for (const auto& c : clients) named = named || c == known;
    if (!named) continue;
    if (!selected.empty()) selected += ',';
    selected += known;
  }
  if (selected.empty()) return std::nullopt;
  std::vector<std::string> args = {"apply", "os", "--client", selected};
  if (wsl.value_or(false)) {
    args.emplace_back("--side");
    args.emplace_back("both");
  }
  return args;
}

std::optional<std::filesystem::path> locate_integrations_cli() {
  std::vector<std::filesystem::path> candidates;
  if (const char* given = std::getenv("AGENT_QUILLET_CLI"); given != nullptr && is_valid_utf8(given))
    candidates.emplace_back(given);
  if (auto resources = resource_dir(); std::holds_alternative<std::filesystem::path>(resources))
    candidates.push_back(std::get<std::filesystem::path>(resources) / "sidecars" / "integrations" / "src" / "cli.mjs");
#if !defined(NDEBUG) && defined(AGENT_MNERA_SOURCE_DIR)
  // Runs from a development checkout find the installer beside the sources.
  candidates.push_back(std::filesystem::path(AGENT_MNERA_SOURCE_DIR) / "sidecars" / "integrations" / "src" / "cli.mjs");
#endif
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!candidate.empty() && std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

CommandAnswer installer_answer(std::string_view standard_output, std::string_view standard_error) {
  const std::string text = strip(repair_utf8(standard_output));
  auto value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::string message;
  if (value.is_discarded()) {
    message = "agent-quillet CLI returned no JSON";
  } else if (value.is_object() && value.contains("error") && value["error"].is_string()) {
    message = value["error"].get<std::string>();
  } else if (value.is_object() && value.contains("result")) {
    return CommandAnswer::success(value["result"]);
  } else {
    return CommandAnswer::success(nullptr);
  }
  const std::string err = strip(repair_utf8(standard_error));
  if (!err.empty()) message += ": " + err;
  return CommandAnswer::failure(std::move(message));
}

CommandAnswer exec_integrations_cli(const std::string& node_program, const std::filesystem::path& script,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> argv = {node_program, script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.emplace_back("--json");
  const CapturedRun run = run_captured(argv);
  if (run.spawn_error != 0)
    return CommandAnswer::failure("could not run node (is Node.js installed?): " +
                                  std::system_category().message(run.spawn_error));
  return installer_answer(run.standard_output, run.standard_error);
}

CommandAnswer run_integrations_cli(const std::vector<std::string>& args) {
  auto script = locate_integrations_cli();
  if (!script) return CommandAnswer::failure("agent-quillet CLI is not bundled with this build");
  return exec_integrations_cli(node_program(), *script, args);
}

CommandAnswer integrations_status() {
  // The three reports run side by side; every one is waited for whatever the others did.
  std::future<CommandAnswer> runs[] = {start_run({"status"}), start_run({"health"}), start_run({"sides"})};
  CommandAnswer status = wait_run(runs[0]);
  CommandAnswer health = wait_run(runs[1]);
  CommandAnswer sides = wait_run(runs[2]);
  for (auto* answer : {&status, &health, &sides})
    if (!answer->ok) return *answer;
  ordered_json out = ordered_json::object();
  out["health"] = std::move(health.value);
  out["sides"] = std::move(sides.value);
  out["status"] = std::move(status.value);
  return CommandAnswer::success(std::move(out));
}

CommandAnswer integrations_apply(const std::vector<std::string>& clients, std::optional<bool> wsl) {
  auto args = apply_arguments(clients, wsl);
  if (!args) return CommandAnswer::failure("choose at least one of: claude, codex");
  return run_integrations_cli(*args);
}

}  // namespace mnera::shell
