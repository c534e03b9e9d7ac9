/*
 * Tests turning manifest text into a RemoteRelease. parse_json_text produces a JSON value, and
 * RemoteRelease::from_json reads from it a version, optional notes and pub_date, and data. That
 * data is either one flat url and signature (ReleaseManifestPlatform) or a map of them per key
 * (StaticPlatforms). The read helper chains both steps, so each case checks a single Result,
 * usually by ErrorKind::ManifestJson and an exact message worded by JSON type. The cases cover
 * duplicate and aliased members, the object and six-element array forms, URL and RFC 3339 date
 * checks, very deep nesting, and to_json reading back to the same release.
 */
#include "varlo/updater/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace varlo::updater {
namespace {

// Wraps a parse failure as a ManifestJson error prefixed "not JSON: ", so every test can go
// through read and see one error type.
Result<RemoteRelease> read(std::string_view text) {
  auto value = parse_json_text(text);
  if (!value) return fail(UpdaterError::manifest_json("not JSON: " + value.error().message));
  return RemoteRelease::from_json(*value);
}

TEST(ParseJsonText, RepeatedMemberNamesKeepTheLastValueAtEveryDepth) {
  // Duplicates are resolved inside the parser at any depth: the second "a" replaces the first, and
  // inside that array "d":null replaces 1.
  auto value = parse_json_text(R"({"a":1,"b":{"c":"x","c":"y"},"a":[1,{"d":1,"d":null}],"e":true})");
  ASSERT_TRUE(value.has_value()) << value.error().message;
  EXPECT_EQ(value->dump(), R"({"a":[1,{"d":null}],"b":{"c":"y"},"e":true})");
}

TEST(ParseJsonText, RejectsTextThatIsNotJson) {
  // The cases are empty text, a bare word, a cut-off object, two values in a row, a trailing
  // comma, a string holding an invalid UTF-8 byte, and an unclosed array.
  for (const char* text : {"", "nope", "{\"version\":", "{} {}", "{\"a\":1,}", "\"\xff\"", "[1,2"}) {
    SCOPED_TRACE(text);
    auto value = parse_json_text(text);
    ASSERT_FALSE(value.has_value());
    // Only the words "parse error" are checked, not the position or the rest of the message.
    EXPECT_NE(value.error().message.find("parse error"), std::string::npos) << value.error().message;
  }
}

// An array nested 100000 deep must be parsed, read and destroyed without crashing, or the test
// cannot pass.
TEST(ParseJsonText, DeepNestingNeitherCrashesNorRecursesOnTheStack) {
  const std::size_t depth = 100000;
  auto value = parse_json_text(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(value.has_value());
  auto release = RemoteRelease::from_json(*value);
  ASSERT_FALSE(release.has_value());
  // The outer array has a single element, so from_json treats the top-level array as the
  // six-element form and stops at its length.
  EXPECT_EQ(release.error().message(), "invalid length 1, expected an array of 6 elements");
}

TEST(Manifest, ReadsBothFormsAndEveryOptionalMember) {
  auto flat = read(R"({"version":"1.2.3","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",
                       "url":"https://dl.example.com/Varlo.app.tar.gz","signature":"c2ln"})");
  ASSERT_TRUE(flat.has_value()) << flat.error().message();
  EXPECT_EQ(flat->version.to_string(), "1.2.3");
  EXPECT_EQ(flat->notes, "Fixes");
  ASSERT_TRUE(flat->pub_date.has_value());
  EXPECT_EQ(flat->pub_date->to_string(), "2026-12-01T10:00:00Z");
  ASSERT_TRUE(std::holds_alternative<ReleaseManifestPlatform>(flat->data));
  EXPECT_EQ(std::get<ReleaseManifestPlatform>(flat->data).url.href(), "https://dl.example.com/Varlo.app.tar.gz");

  // Per-platform entries may be objects, whose unknown members such as extra are ignored, or
  // two-element arrays of url then signature. A null notes or pub_date reads as absent.
  auto per_platform = read(R"({"version":"2.0.0","notes":null,"pub_date":null,"platforms":{
      "darwin-aarch64":{"url":"https://dl.example.com/a.tar.gz","signature":"s1","extra":1},
      "linux-x86_64":["https://dl.example.com/b.tar.gz","s2"]}})");
  ASSERT_TRUE(per_platform.has_value()) << per_platform.error().message();
  EXPECT_FALSE(per_platform->notes.has_value());
  EXPECT_FALSE(per_platform->pub_date.has_value());
  const auto& platforms = std::get<StaticPlatforms>(per_platform->data);
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(platforms.at("darwin-aarch64").signature, "s1");
  EXPECT_EQ(platforms.at("linux-x86_64").url.href(), "https://dl.example.com/b.tar.gz");
}

TEST(Manifest, VersionMemberRules) {
  struct Row {
    const char* json;
    const char* version;  // expected, or null when reading fails
    const char* message;  // expected failure message
  };
  // The tail closes each row's object with a valid flat url and signature, so only the version
  // members vary.
  const char* tail = R"(,"url":"https://h.example/a.tgz","signature":"s"})";
  // All leading lower-case v's are stripped, and name is read like version. A repeated member
  // keeps its last value because the parser has already dropped the first. But name and version
  // together, in either order, count as a duplicate, and a non-string is a type error.
  const Row rows[] = {
      {R"({"version":"1.0.0")", "1.0.0", nullptr},
      {R"({"version":"v1.0.0")", "1.0.0", nullptr},
      {R"({"version":"vvv1.0.0-rc.1+b.7")", "1.0.0-rc.1+b.7", nullptr},
      {R"({"name":"v3.1.4")", "3.1.4", nullptr},
      {R"({"version":"1.0.0","version":"2.0.0")", "2.0.0", nullptr},
      {R"({"name":"1.0.0","name":"2.0.0")", "2.0.0", nullptr},
      {R"({"name":"1.0.0","version":"1.0.0")", nullptr, "duplicate field `version`"},
      {R"({"version":"1.0.0","name":"2.0.0")", nullptr, "duplicate field `version`"},
      {R"({"notes":"x")", nullptr, "missing field `version`"},
      {R"({"version":1)", nullptr, "invalid type: integer `1`, expected a string"},
      {R"({"version":null)", nullptr, "invalid type: null, expected a string"},
      {R"({"version":["1.0.0"])", nullptr, "invalid type: sequence, expected a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    auto release = read(std::string(row.json) + tail);
    if (row.version != nullptr) {
      ASSERT_TRUE(release.has_value()) << release.error().message();
      EXPECT_EQ(release->version.to_string(), row.version);
    } else {
      ASSERT_FALSE(release.has_value());
      EXPECT_EQ(release.error().kind(), ErrorKind::ManifestJson);
      EXPECT_EQ(release.error().message(), row.message);
    }
  }
  // Only lower-case "v" is a prefix; anything else is the version parser's business.
  for (const char* bad : {"V1.0.0", "v", "1.0", "v 1.0.0", "01.0.0", ""}) {
    SCOPED_TRACE(bad);
    auto release = read(std::string(R"({"version":")") + bad + "\"" + tail);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().message().rfind("invalid value for `version`: ", 0), 0u) << release.error().message();
  }
}

// A non-null platforms member selects the per-platform form, and the top-level url and signature
// then go unused. If platforms is null or absent, the flat form applies: url is checked before
// signature, and a null counts as not set. Inside a platform entry, a missing member is a missing
// field, while a null one is a type error.
TEST(Manifest, PlatformsDecidesTheFormAndTheFlatFormNeedsUrlThenSignature) {
  struct Row {
    const char* json;
    bool per_platform;
    const char* message;  // null when reading succeeds
  };
  const Row rows[] = {
      {R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://h.example/p.tgz","signature":"p"}},
           "url":"https://h.example/flat.tgz","signature":"f"})",
       true, nullptr},
      {R"({"version":"1.0.0","platforms":null,"url":"https://h.example/flat.tgz","signature":"f"})", false, nullptr},
      {R"({"version":"1.0.0","platforms":{}})", true, nullptr},
      {R"({"version":"1.0.0","platforms":{"k":{"url":"https://h.example/p.tgz","signature":"p"}}})", true, nullptr},
      {R"({"version":"1.0.0","signature":"f"})", false, "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0"})", false, "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","platforms":null,"url":null,"signature":"f"})", false,
       "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://h.example/flat.tgz"})", false,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://h.example/flat.tgz","signature":null})", false,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","platforms":[],"url":"https://h.example/flat.tgz","signature":"f"})", false,
       "invalid type: sequence, expected a map"},
      {R"({"version":"1.0.0","platforms":{"k":{"url":"https://h.example/p.tgz"}}})", true, "missing field `signature`"},
      {R"({"version":"1.0.0","platforms":{"k":{"signature":"s"}}})", true, "missing field `url`"},
      {R"({"version":"1.0.0","platforms":{"k":"https://h.example/p.tgz"}})", true,
       "invalid type: string \"https://h.example/p.tgz\", expected a platform object"},
      {R"({"version":"1.0.0","platforms":{"k":{"url":"https://h.example/p.tgz","signature":5}}})", true,
       "invalid type: integer `5`, expected a string"},
      {R"({"version":"1.0.0","platforms":{"k":{"url":null,"signature":"s"}}})", true,
       "invalid type: null, expected a string"},
      {R"({"version":"1.0.0","url":true,"signature":"f"})", false, "invalid type: boolean `true`, expected a string"},
      {R"({"version":"1.0.0","url":"https://h.example/a.tgz","signature":1.5})", false,
       "invalid type: floating point `1.5`, expected a string"},
      {R"({"version":"1.0.0","notes":{},"url":"https://h.example/a.tgz","signature":"f"})", false,
       "invalid type: map, expected a string"},
      {R"({"version":"1.0.0","pub_date":7,"url":"https://h.example/a.tgz","signature":"f"})", false,
       "invalid type: integer `7`, expected a string"},
      {R"("1.0.0")", false, "invalid type: string \"1.0.0\", expected a release manifest object"},
      {R"(null)", false, "invalid type: null, expected a release manifest object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    auto release = read(row.json);
    if (row.message == nullptr) {
      ASSERT_TRUE(release.has_value()) << release.error().message();
      // data holds StaticPlatforms for the per-platform form and ReleaseManifestPlatform for the
      // flat one.
      EXPECT_EQ(std::holds_alternative<StaticPlatforms>(release->data), row.per_platform);
    } else {
      ASSERT_FALSE(release.has_value());
      EXPECT_EQ(release.error().kind(), ErrorKind::ManifestJson);
      EXPECT_EQ(release.error().message(), row.message);
    }
  }
}

TEST(Manifest, UrlsMustBeAbsoluteWhereverTheyAppear) {
  // Relative, empty and bare-name urls all fail with the same prefix, whether at top level or
  // inside a platform entry.
  for (const char* json : {
           R"({"version":"1.0.0","url":"Varlo.app.tar.gz","signature":"f"})",
           R"({"version":"1.0.0","url":"","signature":"f"})",
           R"({"version":"1.0.0","platforms":{"k":{"url":"/rel/a.tgz","signature":"s"}}})",
           // A bad top-level url fails even though the per-platform form does not use it.
           R"({"version":"1.0.0","platforms":{},"url":"nope"})",
       }) {
    SCOPED_TRACE(json);
    auto release = read(json);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().message().rfind("invalid value for `url`: ", 0), 0u) << release.error().message();
  }
}

TEST(Manifest, PubDateMustBeRfc3339AndTheMessageCarriesTheDateReadersReason) {
  // The cases are a date without a time, a space instead of T, a word, a day that February lacks,
  // and the empty string.
  for (const char* date : {"2026-12-01", "2026-12-01 10:00:00Z", "yesterday", "2026-02-30T00:00:00Z", ""}) {
    SCOPED_TRACE(date);
    auto release = read(std::string(R"({"version":"1.0.0","pub_date":")") + date +
                        R"(","url":"https://h.example/a.tgz","signature":"f"})");
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().kind(), ErrorKind::ManifestJson);
    // The expected text is built from rfc3339::parse on the same input, so its wording follows the
    // date reader rather than being fixed here.
    EXPECT_EQ(release.error().message(), "invalid value for `pub_date`: " + rfc3339::parse(date).error().message);
  }
  // Fractional seconds and a numeric offset are accepted, and +02:00 becomes 120 minutes.
  auto offset = read(R"({"version":"1.0.0","pub_date":"2026-12-01T10:00:00.5+02:00",
                         "url":"https://h.example/a.tgz","signature":"f"})");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->pub_date->offset_minutes, 120);
}

TEST(Manifest, ArrayFormsNeedExactlySixAndTwoElements) {
  struct Row {
    const char* json;
    const char* message;  // null when reading succeeds
  };
  // The six slots are version, notes, pub_date, platforms, url and signature, and a platform entry
  // in array form is [url, signature]. The second row fills platforms and leaves url and signature
  // null, which selects the per-platform form; a null url in the flat form counts as not set.
  const Row rows[] = {
      {R"(["v1.0.0",null,null,null,"https://h.example/a.tgz","s"])", nullptr},
      {R"(["1.0.0","notes","2026-01-01T00:00:00Z",{"k":["https://h.example/a.tgz","s"]},null,null])", nullptr},
      {R"(["1.0.0",null,null,null,"https://h.example/a.tgz"])", "invalid length 5, expected an array of 6 elements"},
      {R"(["1.0.0",null,null,null,"https://h.example/a.tgz","s",null])",
       "invalid length 7, expected an array of 6 elements"},
      {R"([])", "invalid length 0, expected an array of 6 elements"},
      {R"([null,null,null,null,"https://h.example/a.tgz","s"])", "invalid type: null, expected a string"},
      {R"(["1.0.0",null,null,null,null,"s"])", "the `url` field was not set on the updater response"},
      {R"(["1.0.0",null,null,{"k":["https://h.example/a.tgz"]},null,null])",
       "invalid length 1, expected an array of 2 elements"},
      {R"(["1.0.0",null,null,{"k":["https://h.example/a.tgz","s","x"]},null,null])",
       "invalid length 3, expected an array of 2 elements"},
      {R"(["1.0.0",null,null,{"k":[]},null,null])", "invalid length 0, expected an array of 2 elements"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    auto release = read(row.json);
    if (row.message == nullptr) {
      EXPECT_TRUE(release.has_value()) << release.error().message();
    } else {
      ASSERT_FALSE(release.has_value());
      EXPECT_EQ(release.error().message(), row.message);
    }
  }
}

// Each release is written with to_json, read back, and written again. The two texts must match,
// and the version, notes and debug_string must agree.
TEST(Manifest, ToJsonReadsBackToTheSameRelease) {
  for (const char* json : {
           R"({"version":"1.2.3-rc.1+b","notes":"N","pub_date":"2026-12-01T10:00:00.25-03:30",
               "url":"https://h.example/a.tgz","signature":"f"})",
           R"({"version":"v2.0.0","platforms":{"darwin-aarch64":{"url":"https://h.example/{x}.tgz","signature":"p"},
               "darwin-aarch64-app":{"url":"https://h.example/b.tgz","signature":"q"}}})",
       }) {
    SCOPED_TRACE(json);
    auto release = read(json);
    ASSERT_TRUE(release.has_value()) << release.error().message();
    const std::string text = release->to_json().dump();
    auto again = read(text);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->to_json().dump(), text);
    EXPECT_EQ(again->version, release->version);
    EXPECT_EQ(again->notes, release->notes);
    // pub_date is compared only for presence.
    EXPECT_EQ(again->pub_date.has_value(), release->pub_date.has_value());
    EXPECT_EQ(again->debug_string(), release->debug_string());
  }
  // The members are given in a shuffled order.
  auto flat = read(R"({"pub_date":"2026-12-01T10:00:00Z","version":"1.0.0","signature":"f","notes":"n",
                       "url":"https://h.example/a.tgz"})");
  ASSERT_TRUE(flat.has_value());
  // to_json writes the members in a fixed order: version, notes, pub_date, url, signature.
  EXPECT_EQ(flat->to_json().dump(), R"({"version":"1.0.0","notes":"n","pub_date":"2026-12-01T10:00:00Z",)"
                                    R"("url":"https://h.example/a.tgz","signature":"f"})");
}

// parse_version takes a JSON value directly. It drops any number of leading lower-case v's and
// leaves an upper-case V for the version parser to reject. Its type errors use the same wording as
// from_json.
TEST(ParseVersion, StripsLowerCaseVPrefixesOnly) {
  EXPECT_EQ(parse_version(nlohmann::json("vv0.1.0"))->to_string(), "0.1.0");
  auto upper = parse_version(nlohmann::json("V0.1.0"));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().kind(), ErrorKind::ManifestJson);
  EXPECT_EQ(parse_version(nlohmann::json(1)).error().message(), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace varlo::updater
