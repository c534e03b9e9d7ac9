/*
 * Parses, prints and orders SemVer 2.0.0 versions. SemVer::parse first peels off the build
 * metadata after the first '+', then the pre-release after the first '-' of what remains, then
 * splits the rest into three numbers; each stage returns an Error naming the problem. Numbers and
 * numeric identifiers stay as text, and compare_numeric orders them by value whatever their
 * length. compare_precedence compares the core numbers and then the pre-release; operator<=> adds
 * compare_build as a tie-break, so two versions compare equal only when every part matches as
 * text, which operator== relies on.
 */
#include "varlo/semver.h"

#include <algorithm>
#include <string>

namespace varlo {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Compares two digit strings by numeric value, whatever their length or leading zeros.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    // Strips leading zeros; an all-zero string becomes empty, so "0" and "000" compare equal.
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  a = strip(a);
  b = strip(b);
  // With no leading zeros a longer digit string is the larger number: "10" against "9" compares 2
  // <=> 1 and gives greater, with no integer conversion that could overflow.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Plain byte comparison (ASCII order), so upper-case letters sort before lower-case and "Z" < "a".
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) { return a.compare(b) <=> 0; }

// Splits one dot-separated part into identifiers, checking each against the SemVer grammar.
// `what` is "pre-release" or "build metadata" and only shapes the error messages.
Result<std::vector<std::string>> split_identifiers(std::string_view text, std::string_view whole,
                                                   std::string_view what, bool numeric_no_leading_zero) {
  // Every identifier, including the last, must be non-empty, so "1.0.0-", "1.0.0-a..b" and
  // "1.0.0-a." all fail.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return fail("invalid version " + quoted(whole) + ": empty " + std::string(what) + " identifier");
    for (const char c : id) {
      if (!is_identifier_char(c)) {
        return fail("invalid version " + quoted(whole) + ": invalid character in " + std::string(what) +
                    " identifier " + quoted(id) + " (only 0-9, A-Z, a-z and - are allowed)");
      }
    }
    // Only all-digit identifiers are checked: "01" is refused in a pre-release but "0a" is
    // allowed; the build metadata passes false, so "+001" is accepted.
    if (numeric_no_leading_zero && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fail("invalid version " + quoted(whole) + ": numeric " + std::string(what) + " identifier " +
                  quoted(id) + " has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_pre_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A version without a pre-release ranks above the same version with one.
  if (a.empty() || b.empty()) return b.size() <=> a.size();
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool a_num = all_digits(a[i]);
    const bool b_num = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_num && b_num) {
      c = compare_numeric(a[i], b[i]);
    } else if (a_num != b_num) {
      // A numeric identifier always ranks below an alphanumeric one: "1" < "alpha".
      c = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = compare_bytes(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

// The tie-break on build metadata that makes the order total (see the header).
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Unlike the pre-release rule, here the side without build metadata ranks lower: 1.0.0 <
  // 1.0.0+build.
  if (a.empty() || b.empty()) return a.size() <=> b.size();
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool a_num = all_digits(a[i]);
    const bool b_num = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_num && b_num) {
      c = compare_numeric(a[i], b[i]);
      // Equal value: the longer text has more leading zeros and ranks higher.
      if (c == 0) c = a[i].size() <=> b[i].size();
    } else if (a_num != b_num) {
      c = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = compare_bytes(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  // Refused up front so the error does not come from the core-number loop as "expected
  // major.minor.patch".
  if (text.empty()) return fail("invalid version \"\": empty text");
  SemVer v;
  std::string_view rest = text;

  // Build metadata is split off first because it may itself hold '-', which must not be read as
  // the start of a pre-release: in "1.0.0+a-b" the '-' stays in the build.
  const auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    if (build.find('+') != std::string_view::npos) {
      return fail("invalid version " + quoted(text) + ": more than one \"+\"");
    }
    auto ids = split_identifiers(build, text, "build metadata", false);
    if (!ids) return tl::unexpected(ids.error());
    v.build_ = std::move(*ids);
    rest = rest.substr(0, plus);
  }

  // The first '-' ends the core, since core numbers hold only digits and dots; later hyphens stay
  // in the pre-release identifiers, for example "1.0.0-rc-1" has one identifier "rc-1".
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto ids = split_identifiers(rest.substr(dash + 1), text, "pre-release", true);
    if (!ids) return tl::unexpected(ids.error());
    v.pre_release_ = std::move(*ids);
    rest = rest.substr(0, dash);
  }

  static constexpr const char* kNames[] = {"major", "minor", "patch"};
  std::string* const parts[] = {&v.major_, &v.minor_, &v.patch_};
  // Major and minor take the text up to the next '.'; patch takes all that remains, so a fourth
  // number shows up as a '.' inside the patch. Trace for "1.2": minor is "2" but no '.' follows
  // it, so it fails with "expected major.minor.patch".
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    const auto number = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos) {
      return fail("invalid version " + quoted(text) + ": expected major.minor.patch");
    }
    if (number.empty()) {
      return fail("invalid version " + quoted(text) + ": empty " + kNames[i] + " version");
    }
    if (i == 2 && number.find('.') != std::string_view::npos) {
      return fail("invalid version " + quoted(text) + ": more than three version numbers");
    }
    if (!all_digits(number)) {
      return fail("invalid version " + quoted(text) + ": " + kNames[i] + " version " + quoted(number) +
                  " is not a number");
    }
    // "0" alone is allowed; "01" is refused, so core numbers are stored with no leading zeros.
    if (number.size() > 1 && number[0] == '0') {
      return fail("invalid version " + quoted(text) + ": " + kNames[i] + " version " + quoted(number) +
                  " has a leading zero");
    }
    *parts[i] = std::string(number);
    // Skips past the '.' found at the start of this pass; safe because the npos case returned
    // above.
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = major_ + "." + minor_ + "." + patch_;
  const auto append = [&out](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The first identifier gets the lead character and the rest get '.'; an empty list adds
      // nothing, so "1.0.0" has no trailing '-' or '+'.
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  append('-', pre_release_);
  append('+', build_);
  return out;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = compare_numeric(a.major(), b.major()); c != 0) return c;
  if (auto c = compare_numeric(a.minor(), b.minor()); c != 0) return c;
  if (auto c = compare_numeric(a.patch(), b.patch()); c != 0) return c;
  // Build metadata takes no part here, so 1.0.0+a and 1.0.0+b have equal precedence.
  return compare_pre_release(a.pre_release(), b.pre_release());
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // Reached only when precedence is equal, so build metadata breaks ties and never overrides
  // precedence.
  return compare_build(a.build(), b.build());
}

// Defined through <=>, so == agrees with the total order, including its build metadata rule,
// rather than with compare_precedence.
bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace varlo
