// The commands that work on local files: archive inspection and verification, and the onboarding
// scan that sends what it finds to the engine.
#pragma once
#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "cli/commands.h"

namespace mnera::cli {

// Adds inspect, verify and onboard to the program; the chosen one is stored in `action`. `url`
// receives onboard's --url.
void add_local_commands(CLI::App& app, std::string& url, std::function<void(CommandContext&)>& action);

}  // namespace mnera::cli
