#include "cli/local_commands.h"

namespace mnera::cli {

void add_local_commands(CLI::App& app, std::string& url, std::function<void(CommandContext&)>& action) {}

}  // namespace mnera::cli
