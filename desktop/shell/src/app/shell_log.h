// The shell's reports: one entry on standard error per call, "[agent-mnera] " + text + line break.
#pragma once
#include <string_view>

namespace mnera::shell {

// Writes one report entry; a text with inner line breaks stays one entry.
void log_line(std::string_view text);

}  // namespace mnera::shell
