// Secret redaction: what looks like a credential in a text is replaced by "[REDACTED]" before
// the text is stored. Pure functions without state; they never fail.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace mnera {

// The marker that stands in place of a redacted secret.
inline constexpr std::string_view REDACTION_MARKER = "[REDACTED]";

// The redacted text and the number of replacements made (one per pattern match; a value that
// two patterns both match counts twice but carries one marker).
std::pair<std::string, std::size_t> redact_sensitive_content_with_count(std::string_view content);

// The redacted text and whether anything was replaced.
std::pair<std::string, bool> redact_sensitive_content(std::string_view content);

}  // namespace mnera
