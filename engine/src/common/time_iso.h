// Instants in UTC with microsecond precision, and their ISO 8601 texts.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mnera {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// A text that is not an ISO 8601 date or date-time.
class TimeParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The current time, truncated to microseconds.
Instant now_utc();

// The current time; injectable for tests.
using NowFn = std::function<Instant()>;

// Parses the ISO 8601 forms that Python's datetime.fromisoformat reads: a date "YYYY-MM-DD",
// "YYYYMMDD", "YYYY-Www[-D]" or "YYYYWww[D]", optionally followed by any one separator character
// and a time "HH[:MM[:SS]]" or "HH[MM[SS]]" with an optional fraction ("." or ",", truncated to
// microseconds), then optionally "Z" or an offset "+HH[:MM[:SS[.f]]]" (basic forms too), which is
// converted to UTC. No zone means UTC; a bare date is midnight. Throws TimeParseError on anything
// else, including impossible dates such as Feb 30 and instants outside years 1..9999 in UTC.
Instant parse_iso(std::string_view text);
std::optional<Instant> try_parse_iso(std::string_view text);

// "2026-03-01T10:00:00.000000": fixed width, naive UTC (the stored form).
std::string format_stored(Instant t);
// "2026-03-01T10:00:00Z" or "2026-03-01T10:00:00.120000Z" (fraction only when not zero).
std::string format_wire(Instant t);
// "2026-03-01T10:00:00+00:00" or "2026-03-01T10:00:00.120000+00:00" (fraction only when not zero).
std::string format_offset(Instant t);
// A stored text (or any text parse_iso accepts) in wire form; throws TimeParseError when unreadable.
std::string stored_to_wire(std::string_view stored);

}  // namespace mnera
