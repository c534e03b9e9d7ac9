#include "varlo/semver.h"

#include "test_expect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varlo {
namespace {

SemVer v(std::string_view text) { return test::parsed_or(SemVer::parse(text), text, *SemVer::parse("0.0.0")); }

// semver.org's list of valid versions.
TEST(SemVer, AcceptsEveryValidVersionAndPrintsItBack) {
  const char* const valid[] = {
      "0.0.4", "1.2.3", "10.20.30", "1.1.2-prerelease+meta", "1.1.2+meta", "1.1.2+meta-valid", "1.0.0-alpha",
      "1.0.0-beta", "1.0.0-alpha.beta", "1.0.0-alpha.beta.1", "1.0.0-alpha.1", "1.0.0-alpha0.valid",
      "1.0.0-alpha.0valid", "1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay", "1.0.0-rc.1+build.1",
      "2.0.0-rc.1+build.123", "1.2.3-beta", "10.2.3-DEV-SNAPSHOT", "1.2.3-SNAPSHOT-123", "1.0.0", "2.0.0",
      "1.1.7", "2.0.0+build.1848", "2.0.1-alpha.1227", "1.0.0-alpha+beta", "1.2.3----RC-SNAPSHOT.12.9.1--.12+788",
      "1.2.3----R-S.12.9.1--.12+meta", "1.2.3----RC-SNAPSHOT.12.9.1--.12", "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
      "99999999999999999999999.999999999999999999.99999999999999999", "1.0.0-0A.is.legal",
  };
  for (const char* text : valid) {
    SCOPED_TRACE(text);
    auto parsed = SemVer::parse(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->to_string(), text);
    EXPECT_EQ(*parsed, *SemVer::parse(parsed->to_string()));
  }
}

TEST(SemVer, SplitsIntoItsParts) {
  const auto s = v("1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay");
  EXPECT_EQ(s.major(), "1");
  EXPECT_EQ(s.minor(), "0");
  EXPECT_EQ(s.patch(), "0");
  EXPECT_EQ(s.pre_release(), (std::vector<std::string>{"alpha-a", "b-c-somethinglong"}));
  EXPECT_EQ(s.build(), (std::vector<std::string>{"build", "1-aef", "1-its-okay"}));
  const auto big = v("99999999999999999999999.999999999999999999.99999999999999999");
  EXPECT_EQ(big.major(), "99999999999999999999999");
  EXPECT_EQ(big.patch(), "99999999999999999");
}

// semver.org's list of invalid versions, plus the strictness rules that list does not reach.
TEST(SemVer, RejectsInvalidVersionsSayingWhy) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the message
  };
  const std::vector<Case> invalid = {
      {"1", "major.minor.patch"},
      {"1.2", "major.minor.patch"},
      {"1.2.3-0123", "leading zero"},
      {"1.2.3-0123.0123", "leading zero"},
      {"1.1.2+.123", "empty build metadata identifier"},
      {"+invalid", ""},
      {"-invalid", ""},
      {"-invalid+invalid", ""},
      {"-invalid.01", ""},
      {"alpha", ""},
      {"alpha.beta", ""},
      {"alpha.beta.1", ""},
      {"alpha.1", ""},
      {"alpha+beta", ""},
      {"alpha_beta", ""},
      {"alpha.", ""},
      {"alpha..", ""},
      {"beta", ""},
      {"1.0.0-alpha_beta", "invalid character"},
      {"-alpha.", ""},
      {"1.0.0-alpha..", "empty pre-release identifier"},
      {"1.0.0-alpha..1", "empty pre-release identifier"},
      {"1.0.0-alpha...1", "empty pre-release identifier"},
      {"1.0.0-alpha....1", ""},
      {"1.0.0-alpha.....1", ""},
      {"1.0.0-alpha......1", ""},
      {"1.0.0-alpha.......1", ""},
      {"01.1.1", "major version \"01\" has a leading zero"},
      {"1.01.1", "minor version \"01\" has a leading zero"},
      {"1.1.01", "patch version \"01\" has a leading zero"},
      {"1.2.3.DEV", "more than three"},
      {"1.2-SNAPSHOT", "major.minor.patch"},
      {"1.2.31.2.3----RC-SNAPSHOT.12.09.1--..12+788", ""},
      {"1.2-RC-SNAPSHOT", ""},
      {"-1.0.3-gamma+b7718", ""},
      {"+justmeta", ""},
      {"9.8.7+meta+meta", "more than one \"+\""},
      {"9.8.7-whatever+meta+meta", "more than one \"+\""},
      {"99999999999999999999999.999999999999999999.99999999999999999----RC-SNAPSHOT.12.09.1-------------------"
       "-------------..12",
       ""},
      // Beyond semver.org's list: a "v" prefix, spaces, non-ASCII and empty parts are not SemVer.
      {"", "empty"},
      {"v1.0.0", "not a number"},
      {" 1.0.0", "not a number"},
      {"1.0.0 ", "not a number"},
      {"1.0.0-b\xC3\xA9ta", "invalid character"},
      {"1.0.0+b\xC3\xA9ta", "invalid character"},
      {"1..0", "empty minor version"},
      {"1.0.", "empty patch version"},
      {"1.0.0-", "empty pre-release identifier"},
      {"1.0.0+", "empty build metadata identifier"},
      {"1.0.0-a+", "empty build metadata identifier"},
      {std::string("1.0.0-a\0b", 9), "invalid character"},
      {"1.0.0+a.", "empty build metadata identifier"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.text);
    auto parsed = SemVer::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
    EXPECT_NE(parsed.error().message.find(c.reason), std::string::npos) << parsed.error().message;
    EXPECT_EQ(parsed.error().message.rfind("invalid version \"", 0), 0u) << parsed.error().message;
  }
}

// Each list is in strictly ascending order; every pair is checked both ways, so the test also pins
// antisymmetry and transitivity over the chain.
void expect_ascending(const std::vector<std::string>& chain, bool precedence_only) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      SCOPED_TRACE(chain[i] + " vs " + chain[j]);
      const auto a = v(chain[i]);
      const auto b = v(chain[j]);
      const auto got = precedence_only ? compare_precedence(a, b) : a <=> b;
      EXPECT_EQ(got, i <=> j);
      if (!precedence_only) {
        EXPECT_EQ(a == b, i == j);
      }
    }
  }
}

TEST(SemVer, OrdersByPrecedence) {
  expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                    "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"},
                   true);
  // Numbers compare by value whatever their length.
  expect_ascending({"9.0.0", "10.0.0", "9999999999999999999.0.0", "10000000000000000000.0.0",
                    "99999999999999999999999.0.0"},
                   true);
  expect_ascending({"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0-1a", "1.0.0-a", "1.0.0-a.0",
                    "1.0.0-b"},
                   true);
}

TEST(SemVer, PrecedenceIgnoresBuildMetadata) {
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0"), v("1.0.0+build.5")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+x"), v("1.0.0-rc.1")), std::strong_ordering::equal);
}

TEST(SemVer, BuildMetadataBreaksTiesInTheTotalOrder) {
  // No metadata ranks lowest; digits-only below alphanumeric; numeric value first, then more
  // leading zeros higher; other identifiers byte by byte; a longer list of equal identifiers higher.
  expect_ascending({"1.0.0", "1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01", "1.0.0+001", "1.0.0+2", "1.0.0+10",
                    "1.0.0+99999999999999999999", "1.0.0+0099999999999999999999", "1.0.0+1a", "1.0.0+A",
                    "1.0.0+a", "1.0.0+a.1", "1.0.0+a.1.1", "1.0.0+a.b", "1.0.0+b", "1.0.0+build.5"},
                   false);
  // Precedence still comes first.
  expect_ascending({"1.0.0-beta+zzz", "1.0.0", "1.0.0+build.5", "1.0.1-0", "1.0.1+0"}, false);
}

TEST(SemVer, NewerVersionExamples) {
  EXPECT_LT(v("1.0.0-beta.1"), v("1.0.0"));
  EXPECT_GT(v("1.0.0+build.5"), v("1.0.0"));
  EXPECT_FALSE(v("1.0.0") > v("1.0.0+build.5"));
  EXPECT_FALSE(v("1.0.0+build.5") > v("1.0.0+build.5"));
  EXPECT_EQ(v("1.0.0+build.5"), v("1.0.0+build.5"));
  EXPECT_NE(v("1.0.0+build.5"), v("1.0.0+build.05"));
}

}  // namespace
}  // namespace varlo
