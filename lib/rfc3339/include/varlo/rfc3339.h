#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varlo/result.h"

namespace varlo::rfc3339 {

// A date-time in the internet date/time format: full-date "T" full-time with a UTC offset.
struct DateTime {
  int year = 0;            // 0000-9999
  int month = 0;           // 1-12
  int day = 0;             // 1-31, checked against the month and leap years
  int hour = 0;            // 0-23
  int minute = 0;          // 0-59
  int second = 0;          // 0-60; 60 only for a leap second at 23:59 UTC
  std::string fraction;    // the digits after the decimal point, as written (may be empty)
  int offset_minutes = 0;  // east of UTC; "Z" and "-00:00" give 0
  std::string original;    // the text as it was parsed

  // The normalised text form: upper-case "T", "Z" for a zero offset, otherwise "+HH:MM"/"-HH:MM".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Parses RFC 3339 text strictly; the Error's message says what is wrong and where.
[[nodiscard]] Result<DateTime> parse(std::string_view text);

}  // namespace varlo::rfc3339
