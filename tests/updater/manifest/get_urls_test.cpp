/*
 * Tests how a download is chosen from a parsed release. get_urls builds candidate keys from os,
 * arch and BundleKind and takes the first one present in the per-platform map; with a target it
 * tries only that key, and the flat form accepts any request. download_url and signature look up a
 * single key exactly, and is_newer compares a running SemVer with the release's version.
 * release_from passes text through parse_json_text and RemoteRelease::from_json. per_platform
 * writes manifests whose url and signature embed their own key, so each result shows which key
 * won.
 */
#include <gtest/gtest.h>

#include <string>

#include "varlo/updater/manifest.h"

namespace varlo::updater {
namespace {

RemoteRelease release_from(std::string_view text) {
  auto value = parse_json_text(text);
  EXPECT_TRUE(value.has_value());
  auto release = RemoteRelease::from_json(*value);
  EXPECT_TRUE(release.has_value()) << release.error().message();
  return std::move(*release);
}

std::string per_platform(const std::string& version, std::initializer_list<const char*> keys) {
  std::string platforms;
  for (const char* key : keys) {
    // A comma goes before every entry except the first.
    if (!platforms.empty()) platforms += ",";
    platforms +=
        std::string("\"") + key + R"(":{"url":"https://h.example/)" + key + R"(.tgz","signature":"sig-)" + key + "\"}";
  }
  return R"({"version":")" + version + R"(","platforms":{)" + platforms + "}}";
}

// Names the two candidates that get_urls tries, in order, for darwin, aarch64 and
// BundleKind::Unknown.
const char* const missing_both =
    R"(None of the fallback platforms `["darwin-aarch64-app", "darwin-aarch64"]` were found in the response `platforms` object)";

TEST(GetUrls, TriesTheBundleKindKeyThenThePlainKey) {
  struct Row {
    std::string manifest;
    BundleKind kind;
    const char* chosen;   // the key whose entry wins, or null
    const char* message;  // the failure otherwise
  };
  // With Unknown on darwin, the -app key beats the plain key when both exist. Deb tries -deb
  // first, and Unknown never picks -deb. Keys must match exactly, so a capital letter or a
  // trailing space misses.
  const Row rows[] = {
      {per_platform("2.0.0", {"darwin-aarch64"}), BundleKind::Unknown, "darwin-aarch64", nullptr},
      {per_platform("2.0.0", {"darwin-aarch64", "darwin-aarch64-app"}), BundleKind::Unknown, "darwin-aarch64-app",
       nullptr},
      {per_platform("2.0.0", {"darwin-aarch64-app"}), BundleKind::Unknown, "darwin-aarch64-app", nullptr},
      {per_platform("2.0.0", {"darwin-aarch64-deb", "darwin-aarch64"}), BundleKind::Deb, "darwin-aarch64-deb", nullptr},
      {per_platform("2.0.0", {"darwin-aarch64-deb", "darwin-aarch64"}), BundleKind::Unknown, "darwin-aarch64", nullptr},
      {per_platform("2.0.0", {"darwin-x86_64"}), BundleKind::Unknown, nullptr, missing_both},
      // The choice fails whatever the version: an older release is no excuse for a missing entry.
      {per_platform("0.0.1", {"darwin-x86_64"}), BundleKind::Unknown, nullptr, missing_both},
      {per_platform("2.0.0", {"Darwin-aarch64", "darwin-aarch64 "}), BundleKind::Unknown, nullptr, missing_both},
      {per_platform("2.0.0", {}), BundleKind::Unknown, nullptr, missing_both},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.manifest + " kind " + std::string(bundle_kind_name(row.kind)));
    // std::nullopt means there is no target override.
    auto choice = get_urls(release_from(row.manifest), std::nullopt, "darwin", "aarch64", row.kind);
    if (row.chosen != nullptr) {
      ASSERT_TRUE(choice.has_value()) << choice.error().message();
      EXPECT_EQ(choice->url.href(), std::string("https://h.example/") + row.chosen + ".tgz");
      EXPECT_EQ(choice->signature, std::string("sig-") + row.chosen);
    } else {
      ASSERT_FALSE(choice.has_value());
      // Running out of candidates gives PlatformsMissing, unlike the singular PlatformMissing for
      // a missing override key.
      EXPECT_EQ(choice.error().kind(), ErrorKind::PlatformsMissing);
      EXPECT_EQ(choice.error().message(), row.message);
    }
  }
}

// The flat form ignores os, arch, bundle kind and any target, and download_url returns its url
// even for an empty key.
TEST(GetUrls, TheFlatFormAppliesToEveryPlatformAndEveryKey) {
  auto release = release_from(R"({"version":"1.0.0","url":"https://h.example/all.tgz","signature":"s"})");
  for (auto [os, arch] : {std::pair{"darwin", "aarch64"}, std::pair{"linux", "x86_64"}}) {
    auto choice = get_urls(release, std::nullopt, os, arch, BundleKind::AppImage);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->url.href(), "https://h.example/all.tgz");
  }
  auto targeted = get_urls(release, std::string("anything-at-all"), "darwin", "aarch64", BundleKind::Unknown);
  ASSERT_TRUE(targeted.has_value());
  EXPECT_EQ(targeted->signature, "s");
  EXPECT_EQ(release.download_url("")->href(), "https://h.example/all.tgz");
}

TEST(GetUrls, ATargetOverrideIsTheOnlyKeyTried) {
  auto release = release_from(per_platform("2.0.0", {"darwin-aarch64", "linux-x86_64"}));
  // The override picks linux-x86_64 even though the caller passes darwin and aarch64.
  auto chosen = get_urls(release, std::string("linux-x86_64"), "darwin", "aarch64", BundleKind::Unknown);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->signature, "sig-linux-x86_64");

  // darwin-aarch64 exists, but it is not tried as a fallback once an override is given.
  auto missing = get_urls(release, std::string("windows-x86_64"), "darwin", "aarch64", BundleKind::Unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::PlatformMissing);
  EXPECT_EQ(missing.error().message(),
            "the platform `windows-x86_64` was not found in the response `platforms` object");
}

TEST(DownloadUrlAndSignature, MatchTheKeyExactly) {
  auto release = release_from(per_platform("2.0.0", {"darwin-aarch64"}));
  EXPECT_EQ(release.download_url("darwin-aarch64")->href(), "https://h.example/darwin-aarch64.tgz");
  EXPECT_EQ(*release.signature("darwin-aarch64"), "sig-darwin-aarch64");
  // Upper case, a truncated key, the -app variant and the empty key all miss, because lookup is
  // exact and has no fallback.
  for (const char* key : {"DARWIN-AARCH64", "darwin-aarch6", "darwin-aarch64-app", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(release.download_url(key).error().message(),
              std::string("the platform `") + key + "` was not found in the response `platforms` object");
    EXPECT_EQ(release.signature(key).error().kind(), ErrorKind::PlatformMissing);
  }
}

// Plain precedence comes first: a leading v is ignored, and a pre-release sorts below its release.
// Build metadata then breaks ties: none sorts below some, more identifiers sort above fewer, a
// numeric identifier sorts below an alphanumeric one, and build.05 counts as newer than build.5.
// Equal versions are not newer.
TEST(IsNewer, FollowsVersionPrecedenceThenBuildMetadata) {
  struct Row {
    const char* running;
    const char* offered;
    bool newer;
  };
  const Row rows[] = {
      {"1.0.0", "v1.0.0", false},
      {"1.0.0", "1.0.0-beta.1", false},
      {"1.0.0-beta.1", "1.0.0", true},
      {"1.0.0", "1.0.0+build.5", true},
      {"1.0.0+build.5", "1.0.0", false},
      {"1.0.0+build.5", "1.0.0+build.5", false},
      {"1.0.0+build.5", "1.0.0+build.05", true},
      {"1.0.0+build.5", "1.0.0+build.5.1", true},
      {"1.0.0+5", "1.0.0+a", true},
      {"1.2.1", "1.2.0", false},
      {"1.2.1", "1.10.0", true},
      {"1.2.1", "2.0.0-alpha", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-rc.1", "1.0.0-rc.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.running) + " -> " + row.offered);
    auto running = SemVer::parse(row.running);
    ASSERT_TRUE(running.has_value());
    // Each offered version is wrapped in a minimal flat manifest, so the version is the only thing
    // that varies.
    auto release = release_from(std::string(R"({"version":")") + row.offered +
                                R"(","url":"https://h.example/a.tgz","signature":"s"})");
    EXPECT_EQ(is_newer(*running, release), row.newer);
  }
}

}  // namespace
}  // namespace varlo::updater
