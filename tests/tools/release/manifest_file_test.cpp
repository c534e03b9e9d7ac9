// The manifest merge rules and the archive URL, on the library functions.
#include "manifest_file.h"

#include <gtest/gtest.h>

namespace varlo::release {
namespace {

Publication publication(const std::string& version, std::vector<std::string> platforms) {
  return Publication{.version = *SemVer::parse(version),
                     .notes = std::nullopt,
                     .pub_date = "2026-01-02T03:04:05Z",
                     .platforms = std::move(platforms),
                     .url = "https://d.example.com/Varlo-" + version + ".tar.gz",
                     .signature = "c2ln"};
}

TEST(ReleaseManifestMerge, FollowsTheVersionAndFormRules) {
  const std::string per_platform =
      R"({"version":"1.3.0","notes":"old notes","platforms":{"linux-x86_64":{"url":"https://d.example.com/l.tar.gz","signature":"bA=="}},"channel":"stable"})";
  const std::string flat = R"({"version":"1.3.0","url":"https://d.example.com/all.tar.gz","signature":"YQ=="})";
  const std::string positional = R"(["v1.3.0",null,null,{"linux-x86_64":["https://d.example.com/l.tar.gz","bA=="]},null,null])";
  struct Row {
    const char* name;
    std::optional<std::string> existing;
    std::string version;
    bool force;
    std::string expected;  // the manifest written, or "error: <part of the message>"
  };
  const std::vector<Row> rows = {
      {"no manifest yet", std::nullopt, "1.3.0", false,
       R"({"version":"1.3.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"c2ln"}}})"},
      {"same version keeps other platforms, notes and unknown members", per_platform, "1.3.0", false,
       R"({"version":"1.3.0","notes":"old notes","pub_date":"2026-01-02T03:04:05Z","platforms":{"linux-x86_64":{"url":"https://d.example.com/l.tar.gz","signature":"bA=="},"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"c2ln"}},"channel":"stable"})"},
      {"positional form of the same version", positional, "1.3.0", false,
       R"({"version":"1.3.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"linux-x86_64":{"url":"https://d.example.com/l.tar.gz","signature":"bA=="},"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"c2ln"}}})"},
      {"newer version starts afresh", per_platform, "1.4.0", false,
       R"({"version":"1.4.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.4.0.tar.gz","signature":"c2ln"}}})"},
      {"build metadata ranks above none", per_platform, "1.3.0+2", false,
       R"({"version":"1.3.0+2","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0+2.tar.gz","signature":"c2ln"}}})"},
      {"older version", per_platform, "1.2.0", false, "error: is not newer than 1.3.0"},
      {"pre-release of the same version", per_platform, "1.3.0-rc.1", false, "error: is not newer than 1.3.0"},
      {"flat form of the same version", flat, "1.3.0", false, "error: flat form"},
      {"flat form replaced when forced", flat, "1.3.0", true,
       R"({"version":"1.3.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"darwin-aarch64":{"url":"https://d.example.com/Varlo-1.3.0.tar.gz","signature":"c2ln"}}})"},
      {"not a manifest", std::string(R"({"name":"1.0.0","version":"1.0.0"})"), "1.3.0", false,
       "error: is not a release manifest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto merged = merge_manifest(row.existing, publication(row.version, {"darwin-aarch64"}), row.force);
    if (row.expected.starts_with("error: ")) {
      ASSERT_FALSE(merged.has_value());
      EXPECT_NE(merged.error().message.find(row.expected.substr(7)), std::string::npos) << merged.error().message;
    } else {
      ASSERT_TRUE(merged.has_value()) << merged.error().message;
      EXPECT_EQ(merged->manifest.dump(), row.expected);
    }
  }
}

TEST(ReleaseManifestMerge, ArchiveUrlEncodesTheNameAsOneSegment) {
  EXPECT_EQ(*archive_url("https://d.example.com/releases/", "My App-1.3.0+b.tar.gz"),
            "https://d.example.com/releases/My%20App-1.3.0%2Bb.tar.gz");
  EXPECT_EQ(*archive_url("https://d.example.com", "Varlo-1.3.0.tar.gz"), "https://d.example.com/Varlo-1.3.0.tar.gz");
  for (const char* bad : {"releases/", "ftp://d.example.com/", "https://d.example.com/?v=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(archive_url(bad, "Varlo-1.3.0.tar.gz").has_value());
  }
}

}  // namespace
}  // namespace varlo::release
