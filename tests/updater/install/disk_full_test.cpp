// A full disk, on size-limited tmpfs mounts made by the test: the installation fails cleanly,
// the old bundle stays whole and nothing is left behind; a temporary directory on another,
// full file system is not needed at all.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "installer.h"

namespace varlo::test {
namespace {

// A tmpfs of the given size at dir, unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// An archive that unpacks to about 3 MB of incompressible files.
std::vector<std::uint8_t> big_archive(const fs::path& scratch) {
  const fs::path src = scratch / "big";
  write_file(src / "Varlo.app/version", "big");
  for (int i = 0; i < 3; ++i) {
    write_file(src / ("Varlo.app/Contents/Resources/r" + std::to_string(i)), random_bytes(1048576, i));
  }
  make_runnable(src / "Varlo.app");  // only a runnable app is installed at all
  return tar_czf(src, "Varlo.app");
}

class DiskFullTest : public InstallFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting tmpfs needs root";
    InstallFixture::SetUp();
  }
};

TEST_F(DiskFullTest, FullDiskFailsTheInstallationAndKeepsTheOldBundleWhole) {
  const auto archive = big_archive(scratch_.path());
  struct Row {
    std::string name;
    std::string apps_size, tmp_size;  // empty: no mount there
    bool installs;
  };
  const std::vector<Row> rows = {
      {"the bundle's disk fills up while unpacking", "2M", "", false},
      {"the temporary directory's own disk is full, the bundle's is not", "", "64k", true},
      {"both disks full", "2M", "64k", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(apps());
    std::optional<SmallDisk> apps_disk, tmp_disk;
    if (!row.apps_size.empty()) apps_disk.emplace(apps(), row.apps_size);
    if (!row.tmp_size.empty()) tmp_disk.emplace(tmp(), row.tmp_size);
    if ((apps_disk && !apps_disk->mounted()) || (tmp_disk && !tmp_disk->mounted())) GTEST_SKIP() << "no tmpfs";
    write_file(bundle() / "version", "old");
    write_file(bundle() / "Contents/MacOS/varlo", "old binary");
    if (tmp_disk) std::ofstream(tmp() / "filler", std::ios::binary) << std::string(60000, '\0');  // fills it

    auto result = install(archive);
    if (row.installs) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(read_file(bundle() / "version"), "big");
      expect_old_bundle_aside(apps());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), updater::ErrorKind::IoFailure);
      EXPECT_EQ(result.error().io_code(), std::errc::no_space_on_device) << result.error().message();
      expect_bundle_untouched();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(apps()), fs::directory_iterator()), 1) << "nothing beside";
    fs::remove(tmp() / "filler");
    EXPECT_TRUE(is_empty_dir(tmp()));
    EXPECT_EQ(elevated_.calls, 0);
  }
}

TEST_F(DiskFullTest, InstallerOnAFullDiskLeavesTheOldBundleAndNothingElse) {
  SmallDisk disk(apps(), "2M");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs";
  write_file(bundle() / "version", "old");
  write_file(bundle() / "Contents/MacOS/varlo", "old binary");
  // The signature is checked first: a full disk must be met with a genuine archive, so this
  // runs the installer's own work with a key it is given here.
  const auto archive = big_archive(scratch_.path());
  const fs::path keys = scratch_ / "keys";
  fs::create_directories(keys);
  const MinisignKey key = MinisignKey::generate(keys, "k");
  write_file(keys / "a.tgz", std::string(archive.begin(), archive.end()));
  write_file(keys / "a.sig", base64_of(key.sign(keys / "a.tgz", keys / "a.minisig")));
  const std::string pubkey = base64_of(key.public_key());
  const int status =
      updater::run_installer({"--", (keys / "a.tgz").string(), (keys / "a.sig").string(), bundle().string()}, pubkey);
  EXPECT_EQ(status, 1);
  expect_bundle_untouched();
  EXPECT_EQ(std::distance(fs::directory_iterator(apps()), fs::directory_iterator()), 1) << "nothing beside";

  // The same run with room to spare installs: the failure above was the full disk.
  fs::remove_all(scratch_ / "roomy");
  fs::create_directories(scratch_ / "roomy");
  fs::copy(bundle(), scratch_ / "roomy/Varlo.app", fs::copy_options::recursive);
  EXPECT_EQ(updater::run_installer(
                {"--", (keys / "a.tgz").string(), (keys / "a.sig").string(), (scratch_ / "roomy/Varlo.app").string()},
                pubkey),
            0);
  EXPECT_EQ(read_file(scratch_ / "roomy/Varlo.app/version"), "big");
}

}  // namespace
}  // namespace varlo::test
