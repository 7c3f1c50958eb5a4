#include "common/time_iso.h"

#include <cstdio>
#include <string>

namespace mnera {
namespace {

using namespace std::chrono;

// A cursor over the text being parsed.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos >= s.size(); }
  char peek() const { return done() ? '\0' : s[pos]; }
  bool digit_at(std::size_t i) const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

  // Exactly n digits as a number, or -1.
  int digits(std::size_t n) {
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!digit_at(pos + i)) return -1;
      value = value * 10 + (s[pos + i] - '0');
    }
    pos += n;
    return value;
  }
  bool accept(char c) {
    if (peek() != c || done()) return false;
    ++pos;
    return true;
  }
};

[[noreturn]] void fail(std::string_view text, const char* why) {
  throw TimeParseError("invalid ISO 8601 date-time '" + std::string(text) + "': " + why);
}

// Offset east of UTC after a '+' or '-' sign: "HH:MM", "HHMM" or "HH".
minutes read_offset(Reader& r, std::string_view text) {
  bool negative = r.peek() == '-';
  ++r.pos;
  int hh = r.digits(2);
  if (hh < 0) fail(text, "bad offset");
  int mm = 0;
  if (r.accept(':')) {
    mm = r.digits(2);
    if (mm < 0) fail(text, "bad offset");
  } else if (r.digit_at(r.pos)) {
    mm = r.digits(2);
    if (mm < 0) fail(text, "bad offset");
  }
  if (hh > 23 || mm > 59) fail(text, "offset out of range");
  minutes offset = hours(hh) + minutes(mm);
  return negative ? -offset : offset;
}

struct Fields {
  int year, month, day, hour, minute, second, micros;
};

Fields civil(Instant t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  return Fields{int(ymd.year()),
                int(unsigned(ymd.month())),
                int(unsigned(ymd.day())),
                int(hms.hours().count()),
                int(hms.minutes().count()),
                int(hms.seconds().count()),
                int(hms.subseconds().count())};
}

// "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" when always_fraction or the fraction is not zero.
std::string format_base(Instant t, bool always_fraction) {
  Fields f = civil(t);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day,
                        f.hour, f.minute, f.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (always_fraction || f.micros != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", f.micros);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Instant now_utc() { return floor<microseconds>(system_clock::now()); }

Instant parse_iso(std::string_view text) {
  Reader r{text};
  int y = r.digits(4);
  if (y < 0 || !r.accept('-')) fail(text, "expected YYYY-MM-DD");
  int mo = r.digits(2);
  if (mo < 0 || !r.accept('-')) fail(text, "expected YYYY-MM-DD");
  int d = r.digits(2);
  if (d < 0) fail(text, "expected YYYY-MM-DD");
  if (y < 1) fail(text, "year out of range");
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) fail(text, "no such date");
  Instant result = sys_days(ymd);
  if (r.done()) return result;

  char sep = r.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') fail(text, "expected 'T' after the date");
  ++r.pos;
  int hh = r.digits(2);
  if (hh < 0 || !r.accept(':')) fail(text, "expected HH:MM");
  int mm = r.digits(2);
  if (mm < 0) fail(text, "expected HH:MM");
  int ss = 0;
  long micros = 0;
  if (r.accept(':')) {
    ss = r.digits(2);
    if (ss < 0) fail(text, "expected HH:MM:SS");
    if (r.peek() == '.' || r.peek() == ',') {
      ++r.pos;
      std::size_t count = 0;
      while (r.digit_at(r.pos)) {
        if (count < 6) micros = micros * 10 + (text[r.pos] - '0');
        ++count;
        ++r.pos;
      }
      if (count == 0 || count > 9) fail(text, "fraction must have 1 to 9 digits");
      for (std::size_t i = count; i < 6; ++i) micros *= 10;
    }
  }
  if (hh > 23 || mm > 59 || ss > 59) fail(text, "time out of range");
  result += hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros);

  if (r.peek() == 'Z' || r.peek() == 'z') {
    ++r.pos;
  } else if (r.peek() == '+' || r.peek() == '-') {
    result -= read_offset(r, text);
  }
  if (!r.done()) fail(text, "unexpected trailing text");
  return result;
}

std::optional<Instant> try_parse_iso(std::string_view text) {
  try {
    return parse_iso(text);
  } catch (const TimeParseError&) {
    return std::nullopt;
  }
}

std::string format_stored(Instant t) { return format_base(t, true); }

std::string format_wire(Instant t) { return format_base(t, false) + "Z"; }

std::string format_offset(Instant t) { return format_base(t, false) + "+00:00"; }

std::string stored_to_wire(std::string_view stored) { return format_wire(parse_iso(stored)); }

}  // namespace mnera
