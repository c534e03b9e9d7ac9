// Unpacking through install_inner: archives made by the real tar, and crafted ones.
#include <sys/stat.h>

#include <ctime>
#include <functional>

#include "fixture.h"

namespace varlo::test {
namespace {

using updater::ErrorKind;

class UnpackTest : public InstallFixture {};

time_t mtime_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// A bundle with what real ones hold: nested folders, executables, framework links, a long
// path, a read-only folder, an empty file, a set-user-ID file.
fs::path make_source_bundle(const fs::path& parent) {
  const fs::path app = parent / "Varlo.app";
  write_text(app / "Contents/Info.plist", info_plist());
  write_text(app / "Contents/MacOS/varlo", "#!/bin/sh\necho hi\n");
  write_text(app / "Contents/Resources/empty", "");
  std::string blob;
  for (long i = 0; i < 300000; ++i) blob += static_cast<char>((i * 7919) % 251);
  write_text(app / "Contents/Resources/data.bin", blob);
  write_text(app / ("Contents/Resources/" + std::string(80, 'l') + "/" + std::string(60, 'n') + ".txt"), "long");
  write_text(app / "Contents/Frameworks/F.framework/Versions/A/F", "framework");
  fs::create_directory_symlink("A", app / "Contents/Frameworks/F.framework/Versions/Current");
  fs::create_symlink("Versions/Current/F", app / "Contents/Frameworks/F.framework/F");
  write_text(app / "Contents/RO/inside", "read-only folder");
  write_text(app / "Contents/secret", "owner only");
  write_text(app / "Contents/MacOS/helper", "setuid");
  sh("cd " + shq(app) +
     " && chmod 755 Contents/MacOS/varlo && chmod 600 Contents/secret && chmod 4755 Contents/MacOS/helper"
     " && find . -exec touch -h -d '2021-01-02 03:04:05' {} + && chmod 555 Contents/RO && chmod 750 .");
  return app;
}

TEST_F(UnpackTest, RealTarArchivesInstallTreeModesTimesAndLinks) {
  const fs::path src = scratch_ / "src";
  const fs::path app = make_source_bundle(src);
  const time_t before = std::time(nullptr);
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    auto archive = tar_czf(src, "Varlo.app", "--format=" + format);
    ASSERT_FALSE(archive.empty());
    auto result = install(archive);
    ASSERT_TRUE(result) << result.error().message();

    EXPECT_EQ(listing(bundle()), listing(app));
    EXPECT_EQ(read_text(bundle() / "Contents/Resources/data.bin"), read_text(app / "Contents/Resources/data.bin"));
    EXPECT_EQ(mode_of(bundle()), 0750u) << "the top entry's bits become the bundle's";
    EXPECT_EQ(mode_of(bundle() / "Contents/MacOS/varlo"), 0755u);
    EXPECT_EQ(mode_of(bundle() / "Contents/secret"), 0600u);
    EXPECT_EQ(mode_of(bundle() / "Contents/RO"), 0555u);
    EXPECT_EQ(mode_of(bundle() / "Contents/MacOS/helper"), 0755u) << "set-user-ID is never applied";
    EXPECT_EQ(fs::read_symlink(bundle() / "Contents/Frameworks/F.framework/F"), "Versions/Current/F");
    EXPECT_EQ(read_text(bundle() / "Contents/Frameworks/F.framework/F"), "framework");
    for (const char* p :
         {"Contents/MacOS/varlo", "Contents/RO", "Contents/Resources", "Contents/Frameworks/F.framework/F"}) {
      EXPECT_EQ(mtime_of(bundle() / p), mtime_of(app / p)) << p;
    }
    EXPECT_GE(mtime_of(bundle()), before) << "touch marks the time of installation";
    EXPECT_TRUE(is_empty_dir(tmp()));
  }
}

TEST_F(UnpackTest, EntriesUnderTwoTopLevelNamesAreMerged) {
  const fs::path src = scratch_ / "src";
  write_text(src / "A.app/one", "1");
  write_text(src / "B.app/sub/two", "2");
  sh("tar czf " + shq(scratch_ / "two.tgz") + " -C " + shq(src) + " A.app B.app");
  ASSERT_TRUE(install(read_bytes(scratch_ / "two.tgz")));
  EXPECT_EQ(listing(bundle()), (std::set<std::string>{"f:one", "d:sub", "f:sub/two"}));
}

TEST_F(UnpackTest, CraftedArchivesThatInstall) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> check;
  };
  const std::vector<Row> rows = {
      {"setuid", [](const fs::path& b) { EXPECT_EQ(mode_of(b / "tool"), 0755u); }},
      {"sticky_dir", [](const fs::path& b) { EXPECT_EQ(mode_of(b / "shared"), 0777u); }},
      {"hardlink_inside",
       [](const fs::path& b) {
         EXPECT_TRUE(fs::equivalent(b / "a.txt", b / "b.txt"));
         EXPECT_EQ(read_text(b / "b.txt"), "shared");
       }},
      {"replace_existing",
       [](const fs::path& b) {
         EXPECT_EQ(read_text(b / "f"), "second");
         EXPECT_FALSE(fs::is_symlink(b / "l"));
         EXPECT_EQ(read_text(b / "l"), "file over link");
         EXPECT_EQ(fs::read_symlink(b / "g"), "f");
       }},
      {"leading_root", [](const fs::path& b) { EXPECT_EQ(read_text(b / "inner/f.txt"), "root"); }},
      {"relative_links",
       [](const fs::path& b) {
         EXPECT_EQ(fs::read_symlink(b / "lib"), "Versions/Current/lib");
         EXPECT_EQ(read_text(b / "lib"), "lib");
       }},
  };
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  auto archives = crafted(scratch_.path(), names);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = install(archives[row.name]);
    ASSERT_TRUE(result) << result.error().message();
    row.check(bundle());
    EXPECT_TRUE(is_empty_dir(tmp()));
  }
}

TEST_F(UnpackTest, HostileArchivesAreRefusedAndNothingLeavesTheExtractionDirectory) {
  const fs::path outside = scratch_ / "outside";
  fs::create_directories(outside);
  struct Row {
    std::string name;
    std::string entry;  // the entry the message names
  };
  const std::vector<Row> rows = {
      {"dotdot", "app/../escape.txt"},
      {"deep_dotdot", "app/a/b/../../../escape.txt"},
      {"absolute_remainder", "escape.txt"},
      {"write_through_symlink", "app/link/escape.txt"},
      {"symlink_absolute", "app/link"},
      {"symlink_up", "app/sub/link"},
      {"symlink_chain", "app/out"},
      {"hardlink_dotdot", "app/hl"},
      {"hardlink_absolute", "app/hl"},
      {"char_device", "app/dev"},
      {"fifo", "app/fifo"},
      {"pax_path_override", "app/../escape.txt"},
      {"gnu_long_name_dotdot", "/../../escape.txt"},
  };
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  auto archives = crafted(scratch_.path(), names, outside);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& archive = archives[row.name];
    ASSERT_FALSE(archive.empty());
    auto result = install(archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::IoFailure);
    EXPECT_NE(result.error().message().find(row.entry), std::string::npos) << result.error().message();
    expect_bundle_untouched();
    EXPECT_TRUE(is_empty_dir(tmp())) << "no temporary directory and no escaped file is left";
    EXPECT_TRUE(is_empty_dir(outside));
    EXPECT_FALSE(fs::exists(scratch_ / "escape.txt"));
    EXPECT_FALSE(fs::exists(apps() / "escape.txt"));
  }
}

TEST_F(UnpackTest, BrokenArchivesFailWithoutTouchingTheBundle) {
  auto good = new_version_archive();
  const fs::path plain_src = scratch_ / "plain";
  write_text(plain_src / "Varlo.app/version", "plain");
  sh("tar cf " + shq(scratch_ / "plain.tar") + " -C " + shq(plain_src) + " Varlo.app");
  std::vector<std::uint8_t> garbage = {0x1f, 0x8b, 0x08, 0x00, 'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'};
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows = {
      {"empty input", {}},
      {"a tar without gzip", read_bytes(scratch_ / "plain.tar")},
      {"truncated gzip", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"garbage after the gzip magic", garbage},
      {"an archive without entries", crafted(scratch_.path(), {"empty"})["empty"]},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    auto result = install(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::IoFailure);
    EXPECT_FALSE(result.error().message().empty());
    expect_bundle_untouched();
    EXPECT_TRUE(is_empty_dir(tmp()));
  }
}

}  // namespace
}  // namespace varlo::test
