#include "varlo/rfc3339.h"

#include <gtest/gtest.h>

namespace varlo::rfc3339 {
namespace {

TEST(Rfc3339, AcceptsTheFormatsExamplesAndKeepsEveryPart) {
  struct Row {
    const char* text;
    int year, month, day, hour, minute, second;
    const char* fraction;
    int offset;
    const char* normalised;
  };
  const Row rows[] = {
      {"1985-04-12T23:20:50.52Z", 1985, 4, 12, 23, 20, 50, "52", 0, "1985-04-12T23:20:50.52Z"},
      {"1996-12-19T16:39:57-08:00", 1996, 12, 19, 16, 39, 57, "", -480, "1996-12-19T16:39:57-08:00"},
      {"1990-12-31T23:59:60Z", 1990, 12, 31, 23, 59, 60, "", 0, "1990-12-31T23:59:60Z"},
      {"1990-12-31T15:59:60-08:00", 1990, 12, 31, 15, 59, 60, "", -480, "1990-12-31T15:59:60-08:00"},
      // The leap second is at 1990-12-31T23:59:60 UTC, written in a zone already in the new year.
      {"1991-01-01T00:59:60+01:00", 1991, 1, 1, 0, 59, 60, "", 60, "1991-01-01T00:59:60+01:00"},
      {"1937-01-01T12:00:27.87+00:20", 1937, 1, 1, 12, 0, 27, "87", 20, "1937-01-01T12:00:27.87+00:20"},
      {"2024-02-29t00:00:00z", 2024, 2, 29, 0, 0, 0, "", 0, "2024-02-29T00:00:00Z"},
      {"2000-02-29T08:30:00.123456789+05:30", 2000, 2, 29, 8, 30, 0, "123456789", 330,
       "2000-02-29T08:30:00.123456789+05:30"},
      {"2026-12-15T10:00:00-00:00", 2026, 12, 15, 10, 0, 0, "", 0, "2026-12-15T10:00:00Z"},
      {"0000-01-01T00:00:00+23:59", 0, 1, 1, 0, 0, 0, "", 23 * 60 + 59, "0000-01-01T00:00:00+23:59"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse(row.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->year, row.year);
    EXPECT_EQ(parsed->month, row.month);
    EXPECT_EQ(parsed->day, row.day);
    EXPECT_EQ(parsed->hour, row.hour);
    EXPECT_EQ(parsed->minute, row.minute);
    EXPECT_EQ(parsed->second, row.second);
    EXPECT_EQ(parsed->fraction, row.fraction);
    EXPECT_EQ(parsed->offset_minutes, row.offset);
    EXPECT_EQ(parsed->original, row.text);
    EXPECT_EQ(parsed->to_string(), row.normalised);
  }
}

TEST(Rfc3339, RejectsMalformedTextWithAReasonThatNamesTheFault) {
  struct Row {
    const char* text;
    const char* reason;  // a part of the message
  };
  const Row rows[] = {
      {"", "expected 4 digits for the year at the end of the input"},
      {"2024-1-01T00:00:00Z", "expected 2 digits for the month at offset 6 ('-')"},
      {"24-01-01T00:00:00Z", "expected 4 digits for the year at offset 2 ('-')"},
      {"2024-01-01 00:00:00Z", "expected 'T' between the date and the time at offset 10 (' ')"},
      {"2024-01-01", "expected 'T' between the date and the time at the end of the input"},
      {"2024-01-01T00:00:00", "expected a UTC offset"},
      {"2024-01-01T00:00:00+0100", "expected ':' in the UTC offset at offset 22"},
      {"2024-01-01T00:00:00.Z", "expected a digit after the decimal point"},
      {"2024-01-01T00:00:00Z ", "unexpected text after the date-time at offset 20"},
      {"2024-01-01T00:00:00ZZ", "unexpected text after the date-time"},
      {"2024-13-01T00:00:00Z", "the month 13 is out of range (1-12)"},
      {"2024-00-01T00:00:00Z", "the month 0 is out of range (1-12)"},
      {"2023-02-29T00:00:00Z", "the day 29 is out of range (1-28)"},
      {"1900-02-29T00:00:00Z", "the day 29 is out of range (1-28)"},
      {"2024-04-31T00:00:00Z", "the day 31 is out of range (1-30)"},
      {"2024-01-01T24:00:00Z", "the hour 24 is out of range (0-23)"},
      {"2024-01-01T00:60:00Z", "the minute 60 is out of range (0-59)"},
      {"2024-01-01T00:00:61Z", "the second 61 is out of range (0-60)"},
      {"2024-01-01T00:00:00+24:00", "the offset hour 24 is out of range (0-23)"},
      {"2024-01-01T00:00:00+01:60", "the offset minute 60 is out of range (0-59)"},
      {"2024-06-15T23:59:60Z", "a leap second (60) is only valid at 23:59 UTC on the last day of a month"},
      {"1990-12-31T23:59:60+01:00", "a leap second"},  // 22:59 UTC
      {"2024-01-01T00:00:00\xc3\xa9", "expected a UTC offset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse(row.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message.find(row.reason), std::string::npos) << parsed.error().message;
  }
}

}  // namespace
}  // namespace varlo::rfc3339
