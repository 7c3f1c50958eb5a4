// Start at login. On this platform the switch is not offered: every call fails with the same
// message, and the set-up step, which tries it once per start until it succeeds, tries again.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace mnera::shell {

// Switches start at login on or off for `program`; answers nullopt on success or the message.
std::optional<std::string> set_autostart(bool enabled, const std::filesystem::path& program);

}  // namespace mnera::shell
