#include "common/time_iso.h"

#include <array>
#include <string>
#include <utility>

#include "common/text.h"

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

// Appends `value` in decimal, zero-padded to `width` characters (a sign included), as printf's
// "%0*d" writes it; every stored row and answer formats its times, so without printf's parsing.
void append_padded(std::string& out, int value, int width) {
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  if (value < 0) {
    out += '-';
    --width;
  }
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (width > n) out.append(static_cast<std::size_t>(width - n), '0');
  while (n > 0) out += digits[--n];
}

// "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" when always_fraction or the fraction is not zero.
std::string format_base(Instant t, bool always_fraction) {
  Fields f = civil(t);
  std::string out;
  out.reserve(32);  // room for the longest caller's suffix too
  append_padded(out, f.year, 4);
  for (auto [separator, value] :
       {std::pair{'-', f.month}, {'-', f.day}, {'T', f.hour}, {':', f.minute}, {':', f.second}}) {
    out += separator;
    append_padded(out, value, 2);
  }
  if (always_fraction || f.micros != 0) {
    out += '.';
    append_padded(out, f.micros, 6);
  }
  return out;
}

}  // namespace

Instant now_utc() { return floor<microseconds>(system_clock::now()); }

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Where the date part ends: "YYYY-MM-DD" (10), "YYYYMMDD" (8), "YYYY-Www" (8), "YYYY-Www-D" (10),
// "YYYYWww" (7) or "YYYYWwwD" (8); the ambiguous basic week forms are told apart by the digits
// that follow, as Python's datetime does.
std::size_t date_length(std::string_view s) {
  if (s.size() == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;
    if (s.size() > 8 && s[8] == '-') {
      if (s.size() == 9) return 0;
      if (s.size() > 10 && ascii_digit(s[10])) return 8;
      return 10;
    }
    return 8;
  }
  if (s[4] != 'W') return 8;
  std::size_t i = 7;
  while (i < s.size() && ascii_digit(s[i])) ++i;
  if (i < 9) return i;
  return i % 2 == 0 ? 7 : 8;
}

// The first day of ISO week `week` (day 1 = Monday ... 7 = Sunday) of `y`.
std::optional<sys_days> iso_week_day(int y, int week, int day_of_week) {
  if (day_of_week < 1 || day_of_week > 7) return std::nullopt;
  sys_days jan1 = sys_days(year(y) / January / 1);
  unsigned jan1_weekday = std::chrono::weekday(jan1).iso_encoding();
  bool long_year = jan1_weekday == 4 || (jan1_weekday == 3 && year(y).is_leap());
  if (week < 1 || week > (long_year ? 53 : 52)) return std::nullopt;
  sys_days jan4 = sys_days(year(y) / January / 4);
  sys_days week1 = jan4 - days(std::chrono::weekday(jan4).iso_encoding() - 1);
  return week1 + days((week - 1) * 7 + (day_of_week - 1));
}

sys_days parse_date(std::string_view text, std::string_view d) {
  Reader r{d};
  int y = r.digits(4);
  if (y < 1) fail(text, y == 0 ? "year out of range" : "expected a date");
  bool dashed = r.accept('-');
  if (r.accept('W')) {
    int week = r.digits(2);
    int weekday = 1;
    if (!r.done()) {
      if (r.accept('-') != dashed) fail(text, "inconsistent use of '-' in the date");
      weekday = r.digits(1);
    }
    if (week < 0 || weekday < 0 || !r.done()) fail(text, "expected a week date");
    auto day = iso_week_day(y, week, weekday);
    if (!day) fail(text, "no such week date");
    return *day;
  }
  int mo = r.digits(2);
  if (mo < 0) fail(text, "expected a date");
  if (r.accept('-') != dashed) fail(text, "inconsistent use of '-' in the date");
  int dd = r.digits(2);
  if (dd < 0 || !r.done()) fail(text, "expected a date");
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(dd))};
  if (!ymd.ok()) fail(text, "no such date");
  return sys_days(ymd);
}

// "HH[:MM[:SS]][{.,}f...]" or "HH[MM[SS]][{.,}f...]": hours, minutes, seconds, microseconds (the
// fraction is truncated to six digits).
std::array<int, 4> parse_clock(std::string_view text, std::string_view t) {
  Reader r{t};
  std::array<int, 4> parts{0, 0, 0, 0};
  bool colons = false;
  for (int i = 0; i < 3; ++i) {
    parts[i] = r.digits(2);
    if (parts[i] < 0) fail(text, "incomplete time");
    if (r.done() || i == 2) break;
    if (i == 0) colons = r.peek() == ':';
    if (colons) {
      if (!r.accept(':')) break;
    } else if (!r.digit_at(r.pos)) {
      break;
    }
  }
  if (!r.done()) {
    if (!r.accept('.') && !r.accept(',')) fail(text, "unexpected text in the time");
    std::size_t count = 0;
    long micros = 0;
    while (r.digit_at(r.pos)) {
      if (count < 6) micros = micros * 10 + (t[r.pos] - '0');
      ++count;
      ++r.pos;
    }
    if (count == 0 || !r.done()) fail(text, "bad fraction");
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
    parts[3] = static_cast<int>(micros);
  }
  return parts;
}

}  // namespace

Instant parse_iso(std::string_view text) {
  if (text.size() < 7) fail(text, "too short");
  std::size_t date_end = date_length(text);
  if (date_end != 7 && date_end != 8 && date_end != 10) fail(text, "expected a date");
  if (date_end > text.size()) fail(text, "expected a date");
  Instant result = parse_date(text, text.substr(0, date_end));
  if (date_end < text.size()) {
    // Any one character separates the date from the time.
    std::size_t time_start = date_end + utf8_next(text, date_end).len;
    std::string_view rest = text.substr(std::min(time_start, text.size()));
    if (rest.size() < 2) fail(text, "expected a time after the date");
    std::size_t zone = rest.find('-');
    if (zone == std::string_view::npos) zone = rest.find('+');
    if (zone == std::string_view::npos) zone = rest.find_first_of("Zz");
    auto clock = parse_clock(text, rest.substr(0, zone));
    if (clock[0] > 23 || clock[1] > 59 || clock[2] > 59) fail(text, "time out of range");
    result += hours(clock[0]) + minutes(clock[1]) + seconds(clock[2]) + microseconds(clock[3]);
    if (zone != std::string_view::npos && !(rest[zone] == 'Z' || rest[zone] == 'z')) {
      std::string_view offset_text = rest.substr(zone + 1);
      if (offset_text.size() <= 1 || offset_text.size() == 3) fail(text, "bad offset");
      auto o = parse_clock(text, offset_text);
      auto offset = hours(o[0]) + minutes(o[1]) + seconds(o[2]) + microseconds(o[3]);
      if (offset >= hours(24) || o[1] > 59 || o[2] > 59) fail(text, "offset out of range");
      result += rest[zone] == '-' ? offset : -offset;
    } else if (zone != std::string_view::npos && zone + 1 != rest.size()) {
      fail(text, "unexpected trailing text");
    }
  }
  int y = int(year_month_day{floor<days>(result)}.year());
  if (y < 1 || y > 9999) fail(text, "year out of range after conversion to UTC");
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
