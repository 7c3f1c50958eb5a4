// Secret redaction: what looks like a credential in a text is replaced by "[REDACTED]" before
// the text is stored. Pure functions without state; they never fail.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/async.h"

namespace mnera {

// The marker that stands in place of a redacted secret.
inline constexpr std::string_view REDACTION_MARKER = "[REDACTED]";

// The redacted text and the number of replacements made (one per pattern match; a value that
// two patterns both match counts twice but carries one marker).
std::pair<std::string, std::size_t> redact_sensitive_content_with_count(std::string_view content);

// The redacted text and whether anything was replaced.
std::pair<std::string, bool> redact_sensitive_content(std::string_view content);

// Texts longer than this are redacted on the blocking pool: their redaction takes milliseconds,
// which the event loop must not spend.
inline constexpr std::size_t REDACTION_INLINE_BYTES = 64 * 1024;

// The same for a coroutine on the event loop: at once for a text of up to REDACTION_INLINE_BYTES,
// on the blocking pool for a longer one.
Task<std::pair<std::string, std::size_t>> redact_sensitive_content_with_count_off_loop(std::string content);
Task<std::pair<std::string, bool>> redact_sensitive_content_off_loop(std::string content);

}  // namespace mnera
