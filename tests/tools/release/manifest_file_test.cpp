// The manifest merge rules and the archive URL, on the library functions.
#include "manifest_file.h"
#include "progress.h"

#include <gtest/gtest.h>

namespace varlo::release {
namespace {

// Builds the publication that every merge row adds. *SemVer::parse expects the version string to
// parse. The URL embeds the version, so each expected manifest shows which version was written.
Publication publication(const std::string& version, std::vector<std::string> platforms) {
  return Publication{.version = *SemVer::parse(version),
                     .notes = std::nullopt,
                     .pub_date = "2026-01-02T03:04:05Z",
                     .platforms = std::move(platforms),
                     .url = "https://d.example.com/Varlo-" + version + ".tar.gz",
                     .signature = "c2ln"};
}

TEST(ReleaseManifestMerge, FollowsTheVersionAndFormRules) {
  // The same manifest is given in the per-platform form, the flat form (one url for every
  // platform) and the positional array form. same_url already lists the archive URL that the new
  // publication uses.
  const std::string per_platform =
      R"({"version":"1.3.0","notes":"old notes","platforms":{"linux-x86_64":{"url":"https://d.example.com/l.tar.gz","signature":"bA=="}},"channel":"stable"})";
  const std::string flat = R"({"version":"1.3.0","url":"https://d.example.com/all.tar.gz","signature":"YQ=="})";
  // The positional form has a version with a leading v and platforms as [url, signature] pairs.
  // Its expected row shows that merging it writes the object form.
  const std::string positional = R"(["v1.3.0",null,null,{"linux-x86_64":["https://d.example.com/l.tar.gz","bA=="]},null,null])";
  const std::string same_url =
      R"({"version":"1.3.0","platforms":{"darwin-aarch64-app":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"bA=="}}})";
  // All rules are off. drop only lets the manifest stop listing platforms.
  const MergeRules none{};
  const MergeRules drop{.drop_platforms = true};
  struct Row {
    const char* name;
    std::optional<std::string> existing;
    std::string version;
    MergeRules rules;
    std::string expected;  // the manifest written, or "error: <part of the message>"
  };
  // The version rules these rows pin down: 1.3.0+2 counts as newer than 1.3.0, while 1.3.0-rc.1
  // counts as not newer. allow_downgrade alone still fails when platforms would be dropped, and a
  // manifest that is not recognised is replaced only with replace.
  const std::vector<Row> rows = {
      {"no manifest yet", std::nullopt, "1.3.0", none,
       R"({"version":"1.3.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"c2ln"}}})"},
      {"same version keeps other platforms, notes and unknown members", per_platform, "1.3.0", none,
       R"({"version":"1.3.0","notes":"old notes","pub_date":"2026-01-02T03:04:05Z","platforms":{"linux-x86_64":{"url":"https://d.example.com/l.tar.gz","signature":"bA=="},"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"c2ln"}},"channel":"stable"})"},
      {"positional form of the same version", positional, "1.3.0", none,
       R"({"version":"1.3.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"linux-x86_64":{"url":"https://d.example.com/l.tar.gz","signature":"bA=="},"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"c2ln"}}})"},
      {"newer version would drop a platform", per_platform, "1.4.0", none,
       "error: also serves linux-x86_64, which 1.4.0 would no longer list, so installed copies there would fail "
       "every check; give every platform of the release (write it to a new --manifest first), or use "
       "--drop-platforms"},
      {"newer version starts afresh with --drop-platforms", per_platform, "1.4.0", drop,
       R"({"version":"1.4.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.4.0.tar.gz","signature":"c2ln"}}})"},
      {"build metadata ranks above none", per_platform, "1.3.0+2", drop,
       R"({"version":"1.3.0+2","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0+2.tar.gz","signature":"c2ln"}}})"},
      {"older version", per_platform, "1.2.0", drop,
       "error: version 1.2.0 is not newer than 1.3.0 in the existing manifest; installed copies of 1.3.0 would not "
       "take it (use --allow-downgrade to publish it anyway)"},
      {"pre-release of the same version", per_platform, "1.3.0-rc.1", drop, "error: (use --allow-downgrade"},
      {"older version with --allow-downgrade still keeps platforms", per_platform, "1.2.0",
       MergeRules{.allow_downgrade = true}, "error: or use --drop-platforms"},
      {"older version with both", per_platform, "1.2.0", MergeRules{.allow_downgrade = true, .drop_platforms = true},
       R"({"version":"1.2.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.2.0.tar.gz","signature":"c2ln"}}})"},
      {"flat form of the same version", flat, "1.3.0", none,
       "error: is in the flat form, which serves every platform; use --drop-platforms"},
      {"flat form replaced with --drop-platforms", flat, "1.3.0", drop,
       R"({"version":"1.3.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"c2ln"}}})"},
      {"another platform names the same archive", same_url, "1.3.0", none,
       "error: the platform darwin-aarch64-app also names https://d.example.com/Varlo-1.3.0.tar.gz; give --platform "
       "darwin-aarch64-app as well"},
      {"not a manifest", std::string(R"({"name":"1.0.0","version":"1.0.0"})"), "1.3.0", drop,
       "error: is not a release manifest"},
      {"not a manifest, --replace", std::string(R"({"name":"1.0.0","version":"1.0.0"})"), "1.3.0",
       MergeRules{.replace = true},
       R"({"version":"1.3.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"c2ln"}}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row publishes darwin-aarch64 alone, so any other platform in the existing manifest is
    // either kept (same version) or dropped (which needs drop_platforms).
    auto merged = merge_manifest(row.existing, publication(row.version, {"darwin-aarch64"}), row.rules);
    if (row.expected.starts_with("error: ")) {
      ASSERT_FALSE(merged.has_value());
      // substr(7) strips the seven characters of "error: ", and only that part has to appear
      // somewhere in the message.
      EXPECT_NE(merged.error().message.find(row.expected.substr(7)), std::string::npos) << merged.error().message;
    } else {
      ASSERT_TRUE(merged.has_value()) << merged.error().message;
      // The dump text is compared exactly, so member order counts. In the second row notes stays
      // before pub_date, channel stays last, and the new platform comes after linux-x86_64.
      EXPECT_EQ(merged->manifest.dump(), row.expected);
    }
  }
}

TEST(ReleasePlatformKeys, OnlyKeysAnApplicationLooksForWithASuggestion) {
  // Valid keys are os-arch or os-arch-kind in lower case, for example linux-armv7-deb.
  for (const char* good : {"darwin-aarch64", "darwin-aarch64-app", "darwin-x86_64", "linux-x86_64-appimage",
                           "linux-armv7-deb", "windows-i686-msi", "windows-x86_64-nsis"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(check_platform_key(good).has_value());
  }
  struct Row {
    const char* key;
    const char* suggestion;  // nullptr: none
  };
  // A suggestion is offered when case, an underscore, a common alias (arm64, amd64, x64, macos) or
  // a missing arch can be mapped to a valid key. Unknown kinds, extra parts, unknown systems,
  // doubled dashes and the empty key get none.
  const std::vector<Row> rows = {
      {"darwin-arm64", "darwin-aarch64"},   {"Darwin-aarch64", "darwin-aarch64"},
      {"darwin", "darwin-aarch64"},         {"darwin_aarch64", "darwin-aarch64"},
      {"macos-arm64", "darwin-aarch64"},    {"linux-amd64", "linux-x86_64"},
      {"DARWIN-X86_64-APP", "darwin-x86_64-app"}, {"windows-x64", "windows-x86_64"},
      {"darwin-aarch64-dmg", nullptr},      {"darwin-aarch64-app-extra", nullptr},
      {"freebsd-x86_64", nullptr},          {"", nullptr},
      {"darwin--aarch64", nullptr},         {"mac os", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    auto checked = check_platform_key(row.key);
    ASSERT_FALSE(checked.has_value());
    const std::string& message = checked.error().message;
    // Every refusal begins by quoting the key exactly as it was given, the empty key included.
    EXPECT_TRUE(message.starts_with("the platform key \"" + std::string(row.key) + "\" is not one")) << message;
    if (row.suggestion) {
      EXPECT_TRUE(message.ends_with("(did you mean \"" + std::string(row.suggestion) + "\"?)")) << message;
    } else {
      EXPECT_EQ(message.find("did you mean"), std::string::npos) << message;
    }
  }
}

TEST(ReleaseProgress, LineFitsTheTerminal) {
  const std::string label = "downloading https://downloads.example.com/releases/Varlo-1.4.0-darwin-aarch64.tar.gz";
  // A width of 0 leaves the line whole. 3 << 20 and 6 << 20 bytes read as 3.0 and 6.0 MiB, which
  // gives 50%.
  const std::string wide = progress_line(label, 3 << 20, 6 << 20, 0);
  EXPECT_EQ(wide, label + ": 3.0 MiB of 6.0 MiB (50%)");
  for (std::size_t columns : {80u, 40u, 20u, 10u, 2u}) {
    SCOPED_TRACE(columns);
    const std::string line = progress_line(label, 3 << 20, 6 << 20, columns);
    // The line must stay below the width by one column; at 2 columns it may hold at most 1
    // character.
    EXPECT_LE(line.size(), columns - 1);
    // At 80 columns the 84-character label plus the 26-character tail would make 110, more than
    // 79. The label therefore has to lose characters from its middle while keeping its start and
    // its end.
    if (columns >= 80) {
      EXPECT_TRUE(line.starts_with("downloading")) << line;
      EXPECT_TRUE(line.ends_with("tar.gz: 3.0 MiB of 6.0 MiB (50%)")) << line;
    }
  }
}

TEST(ReleaseManifestMerge, ArchiveUrlEncodesTheNameAsOneSegment) {
  // The name is encoded as one path segment: the space becomes %20 and + becomes %2B. A base that
  // ends in a slash does not get a second one.
  EXPECT_EQ(*archive_url("https://d.example.com/releases/", "My App-1.3.0+b.tar.gz"),
            "https://d.example.com/releases/My%20App-1.3.0%2Bb.tar.gz");
  // A base without a trailing slash has one added before the name.
  EXPECT_EQ(*archive_url("https://d.example.com", "Varlo-1.3.0.tar.gz"), "https://d.example.com/Varlo-1.3.0.tar.gz");
  // Refused are a relative base, a scheme other than https, plain http, and a base that carries a
  // query.
  for (const char* bad : {"releases/", "ftp://d.example.com/", "http://d.example.com/", "https://d.example.com/?v=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(archive_url(bad, "Varlo-1.3.0.tar.gz").has_value());
  }
}

}  // namespace
}  // namespace varlo::release
