/*
 * Parses and prints RFC 3339 date-times. parse hands the text to parse_impl, which walks it once
 * with a Reader cursor and fills a DateTime field by field through three lambdas: one reads
 * fixed-width digits, one matches a literal character and one checks an inclusive range. Every
 * syntax check runs before any range check, so a malformed string reports the first character that
 * breaks the grammar. The date and day-count helpers are used only to decide whether a leap second
 * lands at 23:59 UTC on a month's last day. to_string rebuilds text from the fields, not from
 * original.
 */
#include "varlo/rfc3339.h"

#include <cstdio>
#include <optional>

namespace varlo::rfc3339 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gregorian rule: 2000 is a leap year and 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes the table by month - 1, so month must already be 1-12; parse_impl checks the month
  // range before it asks for a day limit.
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long days_from_civil(int y, int m, int d) {
  // January and February count as months 11 and 12 of the previous year, so the leap day falls at
  // the end of the shifted year. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Floor division, so negative years land in the right 400-year era; 146097 is the number of days
  // in 400 Gregorian years.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  // Day of the year counted from 1 March: (153 * months-since-March + 2) / 5 sums the 31/30 month
  // pattern, for example January (m + 9 = 10) starts at day 306.
  const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int year, month, day;
};

// The inverse of days_from_civil.
CivilDate civil_from_days(long z) {
  // Shifts day 0 from 1970-01-01 to 0000-03-01, which days_from_civil maps to -719468, so eras
  // start on 1 March.
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  // Removes the leap days already passed within the era so that dividing by 365 yields the year of
  // the era, 0-399.
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the civil year after the March-based one, undoing the shift in
  // days_from_civil.
  return {static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0)), month, day};
}

// Forward-only cursor over the text; peek returns '\0' past the end, so every digit or literal
// check fails cleanly at the end of the input.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }

  // Exactly `count` digits as a number.
  std::optional<int> digits(int count) {
    // Consumes digits as it reads them, so on failure pos() points at the first non-digit; for
    // "20x4" with count 4 it stops at offset 2, which describe_position then reports.
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!is_digit(peek())) return std::nullopt;
      value = value * 10 + (peek() - '0');
      advance();
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string describe_position(const Reader& reader, std::string_view text) {
  if (reader.at_end()) return "at the end of the input";
  // Reports the zero-based byte offset and the character there, for example "at offset 4 ('/')".
  return "at offset " + std::to_string(reader.pos()) + " ('" + std::string(1, text[reader.pos()]) + "')";
}

Result<DateTime> parse_impl(std::string_view text) {
  Reader in(text);
  DateTime dt;
  // Reads a fixed-width number into out or returns an error naming the field and where reading
  // stopped.
  auto field = [&](int count, const char* name, int& out) -> Result<void> {
    auto value = in.digits(count);
    if (!value) {
      return fail("expected " + std::to_string(count) + " digits for the " + name + " " + describe_position(in, text));
    }
    out = *value;
    return {};
  };
  auto literal = [&](char expected, const char* what) -> Result<void> {
    if (in.peek() != expected) return fail(std::string("expected ") + what + " " + describe_position(in, text));
    in.advance();
    return {};
  };
  // Inclusive on both ends; used only after all syntax has been read, so range errors never hide a
  // syntax error.
  auto range = [](int value, int low, int high, const char* name) -> Result<void> {
    if (value < low || value > high) {
      return fail("the " + std::string(name) + " " + std::to_string(value) + " is out of range (" +
                  std::to_string(low) + "-" + std::to_string(high) + ")");
    }
    return {};
  };

  // One Result reused for every step; each failing step returns its error at once, so only the
  // first problem is reported.
  Result<void> step;
  if (!(step = field(4, "year", dt.year))) return tl::unexpected(step.error());
  if (!(step = literal('-', "'-' after the year"))) return tl::unexpected(step.error());
  if (!(step = field(2, "month", dt.month))) return tl::unexpected(step.error());
  if (!(step = literal('-', "'-' after the month"))) return tl::unexpected(step.error());
  if (!(step = field(2, "day", dt.day))) return tl::unexpected(step.error());
  // A lower-case 't' is accepted here, and to_string always writes 'T'.
  if (in.peek() != 'T' && in.peek() != 't') {
    return fail("expected 'T' between the date and the time " + describe_position(in, text));
  }
  in.advance();
  if (!(step = field(2, "hour", dt.hour))) return tl::unexpected(step.error());
  if (!(step = literal(':', "':' after the hour"))) return tl::unexpected(step.error());
  if (!(step = field(2, "minute", dt.minute))) return tl::unexpected(step.error());
  if (!(step = literal(':', "':' after the minute"))) return tl::unexpected(step.error());
  if (!(step = field(2, "second", dt.second))) return tl::unexpected(step.error());
  // Any number of fraction digits is allowed and kept as text, so no precision is lost; a '.' with
  // no digit after it is refused.
  if (in.peek() == '.') {
    in.advance();
    while (is_digit(in.peek())) {
      dt.fraction.push_back(in.peek());
      in.advance();
    }
    if (dt.fraction.empty()) return fail("expected a digit after the decimal point " + describe_position(in, text));
  }

  // A lower-case 'z' is accepted like 'Z'; both leave offset_minutes at 0.
  const char sign = in.peek();
  if (sign == 'Z' || sign == 'z') {
    in.advance();
  } else if (sign == '+' || sign == '-') {
    in.advance();
    int hours = 0;
    int minutes = 0;
    if (!(step = field(2, "offset hour", hours))) return tl::unexpected(step.error());
    if (!(step = literal(':', "':' in the UTC offset"))) return tl::unexpected(step.error());
    if (!(step = field(2, "offset minute", minutes))) return tl::unexpected(step.error());
    if (!(step = range(hours, 0, 23, "offset hour"))) return tl::unexpected(step.error());
    if (!(step = range(minutes, 0, 59, "offset minute"))) return tl::unexpected(step.error());
    // Sign applied to the total minutes, for example "-05:30" gives -330; "-00:00" gives 0, the
    // same as 'Z'.
    dt.offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
  } else {
    return fail("expected a UTC offset ('Z', '+HH:MM' or '-HH:MM') " + describe_position(in, text));
  }
  // The whole input must be consumed, so trailing spaces or a second date-time are refused.
  if (!in.at_end()) return fail("unexpected text after the date-time " + describe_position(in, text));

  // The month is checked before the day because days_in_month indexes its table by the month.
  if (!(step = range(dt.month, 1, 12, "month"))) return tl::unexpected(step.error());
  if (!(step = range(dt.day, 1, days_in_month(dt.year, dt.month), "day"))) return tl::unexpected(step.error());
  if (!(step = range(dt.hour, 0, 23, "hour"))) return tl::unexpected(step.error());
  if (!(step = range(dt.minute, 0, 59, "minute"))) return tl::unexpected(step.error());
  if (!(step = range(dt.second, 0, 60, "second"))) return tl::unexpected(step.error());
  // Example: 1990-12-31T15:59:60-08:00 is local minute 15 * 60 + 59 = 959 of that day; adding 480
  // gives minute 1439 (23:59) of 1990-12-31 UTC, the last day of December, so it passes.
  if (dt.second == 60) {
    // Leap seconds are inserted at the end of a UTC month only.
    const long local = days_from_civil(dt.year, dt.month, dt.day) * 1440 + dt.hour * 60 + dt.minute;
    const long utc = local - dt.offset_minutes;
    // Floor division, so a UTC minute before 1970 still gets the right day and a minute_of_day of
    // 0-1439.
    const long utc_day = (utc >= 0 ? utc : utc - 1439) / 1440;
    const long minute_of_day = utc - utc_day * 1440;
    const CivilDate utc_date = civil_from_days(utc_day);
    const bool last_day_of_month = utc_date.day == days_in_month(utc_date.year, utc_date.month);
    if (minute_of_day != 23 * 60 + 59 || !last_day_of_month) {
      return fail("a leap second (60) is only valid at 23:59 UTC on the last day of a month");
    }
  }
  // Stored only once every check has passed, so a returned DateTime always holds the text it came
  // from.
  dt.original = std::string(text);
  return dt;
}

}  // namespace

Result<DateTime> parse(std::string_view text) { return parse_impl(text); }

std::string DateTime::to_string() const {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string out = buffer;
  if (!fraction.empty()) out += "." + fraction;
  // A zero offset always prints as "Z", so "+00:00", "-00:00" and "z" inputs all come back as "Z"
  // and to_string may differ from original.
  if (offset_minutes == 0) {
    out += "Z";
  } else {
    // Example: -330 gives magnitude 330 and prints "-05:30".
    const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    out += buffer;
  }
  return out;
}

}  // namespace varlo::rfc3339
