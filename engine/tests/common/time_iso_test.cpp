#include <gtest/gtest.h>

#include "common/time_iso.h"

namespace mnera {
namespace {

using namespace std::chrono;

Instant at(int y, unsigned mo, unsigned d, int hh, int mm, int ss, int us = 0) {
  return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(hh) + minutes(mm) + seconds(ss) +
         microseconds(us);
}

TEST(TimeIso, ParsesAcceptedForms) {
  struct Case {
    const char* text;
    const char* stored;
  };
  const Case cases[] = {
      {"2026-03-01", "2026-03-01T00:00:00.000000"},
      {"2026-03-01T10:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10:00:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01 10:00:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01t10:00:00z", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10:00:00-00:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T12:30:00+02:30", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T01:00:00-0930", "2026-03-01T10:30:00.000000"},
      {"2026-03-01T05:00:00-05", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10:00+01:00", "2026-03-01T09:00:00.000000"},
      // Offsets move across day, month and leap-day boundaries.
      {"2026-03-01T00:30:00+01:00", "2026-02-28T23:30:00.000000"},
      {"2024-02-29T23:00:00-01:30", "2024-03-01T00:30:00.000000"},
      {"2025-12-31T23:59:59-00:01", "2026-01-01T00:00:59.000000"},
      // Fractions: 1 to 9 digits, truncated (not rounded) to microseconds.
      {"2026-03-01T10:00:00.1", "2026-03-01T10:00:00.100000"},
      {"2026-03-01T10:00:00.123456", "2026-03-01T10:00:00.123456"},
      {"2026-03-01T10:00:00.123456789Z", "2026-03-01T10:00:00.123456"},
      {"2026-03-01T10:00:00.999999999+00:00", "2026-03-01T10:00:00.999999"},
      {"2026-03-01T10:00:00,5", "2026-03-01T10:00:00.500000"},
      {"1960-07-15T08:09:10.000001", "1960-07-15T08:09:10.000001"},
      {"2026-03-01T10:00:00.1234567890", "2026-03-01T10:00:00.123456"},
      // Basic format, hour-only times, any separator character, offsets with seconds, week dates.
      {"20260301", "2026-03-01T00:00:00.000000"},
      {"20260301T1030", "2026-03-01T10:30:00.000000"},
      {"2026-03-01T10", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T103045.5", "2026-03-01T10:30:45.500000"},
      {"2026-03-01X10:00:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01\u00e910:00", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10Z", "2026-03-01T10:00:00.000000"},
      {"2026-03-01T10:00+0530", "2026-03-01T04:30:00.000000"},
      {"2026-03-01T10:00-01:00:30.5", "2026-03-01T11:00:30.500000"},
      {"2026-W01", "2025-12-29T00:00:00.000000"},
      {"2026W013", "2025-12-31T00:00:00.000000"},
      {"2026-W01-3T12", "2025-12-31T12:00:00.000000"},
      {"2020-W53-7", "2021-01-03T00:00:00.000000"},
      // The edges of the range.
      {"0001-01-01T00:00:00", "0001-01-01T00:00:00.000000"},
      {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999"},
  };
  for (const auto& c : cases) {
    auto parsed = try_parse_iso(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(format_stored(*parsed), c.stored) << c.text;
    EXPECT_EQ(parse_iso(c.text), *parsed);
  }
}

TEST(TimeIso, RejectsInvalidTexts) {
  const char* cases[] = {
      "",
      "now",
      "2026-02-30",
      "2025-02-29",
      "2026-13-01",
      "2026-00-10",
      "2026-03-00",
      "2026-04-31",
      "0000-01-01",
      "2026-3-1",
      "2026-0301",
      "202603-01",
      "2025-W53",
      "2026-W01-0",
      "2026-W01-8",
      "2026-03-01T10:3",
      "2026-03-01T1030:45",
      "2026-03-01T10:00:00+053",
      " 2026-03-01",
      "2026-03-01T",
      "garbage",
      "2026-12-01T10:00:00.5x",
      "2026-03-01T24:00",
      "2026-03-01T10:60",
      "2026-03-01T10:00:60",
      "2026-03-01T10:00:00.",
      // Inside years 1..9999 as written, outside once converted to UTC.
      "0001-01-01T00:30:00+01:00",
      "9999-12-31T23:30:00-01:00",
      "2026-03-01T10:00:00+24:00",
      "2026-03-01T10:00:00+05:60",
      "2026-03-01T10:00:00+5",
      "2026-03-01T10:00:00+05:3",
      "2026-03-01T10:00:00Zjunk",
      "2026-03-01T10:00:00 +01:00",
      "2026-03-01Z",
      "2026-03-01X",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(try_parse_iso(text).has_value()) << text;
    EXPECT_THROW(parse_iso(text), TimeParseError) << text;
  }
  // A TimeParseError is an invalid_argument.
  EXPECT_THROW(parse_iso("2026-02-30"), std::invalid_argument);
}

TEST(TimeIso, FormatsStoredWireAndOffsetForms) {
  struct Case {
    Instant t;
    const char* stored;
    const char* wire;
    const char* offset;
  };
  const Case cases[] = {
      {at(2026, 3, 1, 10, 0, 0), "2026-03-01T10:00:00.000000", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00+00:00"},
      {at(2026, 3, 1, 10, 0, 0, 120000), "2026-03-01T10:00:00.120000", "2026-03-01T10:00:00.120000Z",
       "2026-03-01T10:00:00.120000+00:00"},
      {at(1999, 12, 31, 23, 59, 59, 1), "1999-12-31T23:59:59.000001", "1999-12-31T23:59:59.000001Z",
       "1999-12-31T23:59:59.000001+00:00"},
      {at(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.500000", "1969-12-31T23:59:59.500000Z",
       "1969-12-31T23:59:59.500000+00:00"},
      {at(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00.000000", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_stored(c.t), c.stored);
    EXPECT_EQ(format_wire(c.t), c.wire);
    EXPECT_EQ(format_offset(c.t), c.offset);
    // Every written form reads back to the same instant.
    EXPECT_EQ(parse_iso(c.stored), c.t);
    EXPECT_EQ(parse_iso(c.wire), c.t);
    EXPECT_EQ(parse_iso(c.offset), c.t);
    EXPECT_EQ(stored_to_wire(c.stored), c.wire);
  }
  EXPECT_THROW(stored_to_wire("not a time"), TimeParseError);
}

TEST(TimeIso, StoredTextOrderIsTimeOrder) {
  const Instant times[] = {at(1969, 12, 31, 23, 59, 59, 999999), at(1970, 1, 1, 0, 0, 0),
                           at(2026, 3, 1, 9, 59, 59, 999999),    at(2026, 3, 1, 10, 0, 0),
                           at(2026, 3, 1, 10, 0, 0, 1),          at(2026, 12, 1, 0, 0, 0)};
  for (std::size_t i = 1; i < std::size(times); ++i) {
    EXPECT_LT(format_stored(times[i - 1]), format_stored(times[i]));
    EXPECT_EQ(format_stored(times[i]).size(), 26u);
  }
}

TEST(TimeIso, NowIsReadableInEveryForm) {
  Instant t = now_utc();
  EXPECT_EQ(parse_iso(format_stored(t)), t);
  EXPECT_EQ(parse_iso(format_offset(t)), t);
}

}  // namespace
}  // namespace mnera
