// Power loss: the bundle lives on ext4 on a loop device; while an installation runs, the disk
// image is copied at random moments (what a power cut leaves on the disk) and every copy,
// once checked and mounted read-only, must hold a whole old or a whole new bundle.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "fixture.h"

namespace varlo::test {
namespace {

using updater::detail::SwapStep;

constexpr int files = 400;

fs::path resource(const fs::path& app, int i) {
  return app / ("Contents/Resources/d" + std::to_string(i % 13) + "/f" + std::to_string(i));
}
std::size_t body_size(int i) { return static_cast<std::size_t>(500 + (i * 3571) % 9000); }

void make_version(const fs::path& app, const std::string& version) {
  for (int i = 0; i < files; ++i) write_file(resource(app, i), version + std::string(body_size(i), 'a' + i % 26));
  write_file(app / "version", version);
  make_runnable(app);  // only a runnable app is installed at all
}

// "v1" or "v2" when the bundle is that version whole (every file there, full, with its mark).
std::string whole_version(const fs::path& bundle) {
  const std::string version = read_file(bundle / "version");
  if (version != "v1" && version != "v2") return "none (version file: '" + version + "')";
  for (int i = 0; i < files; ++i) {
    const std::string text = read_file(resource(bundle, i));
    if (text.size() != version.size() + body_size(i) || text.rfind(version, 0) != 0) {
      return "torn " + version + " at " + resource(bundle, i).string();
    }
  }
  return version;
}

TEST(PowerLoss, EveryMomentOfAnInstallationLeavesAWholeBundleOnTheDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!on_path("mkfs.ext4") || !on_path("e2fsck") || !on_path("losetup")) GTEST_SKIP() << "needs e2fsprogs and losetup";
  TempDir scratch;
  const fs::path image = scratch / "disk.img", mnt = scratch / "mnt", check = scratch / "check";
  fs::create_directories(mnt);
  fs::create_directories(check);
  ASSERT_TRUE(run_ok({"truncate", "-s", "96M", image.string()}) && run_ok({"mkfs.ext4", "-q", "-F", image.string()}));
  // Journal commits every second: metadata reaches the disk long before delayed file data
  // would, which is the window in which an unsynced installation leaves empty files.
  if (!run_ok({"mount", "-o", "loop,commit=1", image.string(), mnt.string()})) {
    GTEST_SKIP() << "cannot mount a loop device here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (!run_ok({"umount", at.string()})) run_ok({"umount", "-l", at.string()});
    }
  } unmount{mnt};

  const fs::path src = scratch / "src", bundle = mnt / "apps/Varlo.app", tmp = mnt / "tmp";
  make_version(src / "v1/Varlo.app", "v1");
  make_version(src / "v2/Varlo.app", "v2");
  const std::vector<std::uint8_t> archives[] = {tar_czf(src / "v1", "Varlo.app"), tar_czf(src / "v2", "Varlo.app")};
  fs::create_directories(tmp);
  fs::create_directories(bundle.parent_path());
  fs::copy(src / "v1/Varlo.app", bundle, fs::copy_options::recursive);
  ::sync();

  std::mt19937 random(2026);
  std::vector<std::pair<std::string, fs::path>> snapshots;  // what the installation was doing, the copy
  int snapshot_number = 0;
  auto take_snapshot = [&](const std::string& moment) {
    const fs::path copy = scratch / ("snap" + std::to_string(snapshot_number++) + ".img");
    if (run_ok({"cp", "--sparse=always", image.string(), copy.string()})) snapshots.emplace_back(moment, copy);
  };

  // Each round installs the other version; the child stops itself right after the tree reached
  // the disk and right after the swap, and the parent stops it at random moments besides.
  int round = 0;
  for (; round < 8 && (round < 3 || snapshots.size() < 24); ++round) {
    const auto& archive = archives[round % 2 == 0 ? 1 : 0];
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      updater::detail::set_swap_fault([](SwapStep step) {
        if (step == SwapStep::Synced || step == SwapStep::Exchanged) ::raise(SIGSTOP);
        return 0;
      });
      RefusingElevated never;
      updater::MainThreadRunner runner = [](std::function<void()>) { return false; };
      ::_exit(updater::install_inner(archive, bundle, runner, never) ? 0 : 1);
    }
    int stops = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
      ::kill(pid, SIGSTOP);
      int status = 0;
      if (::waitpid(pid, &status, WUNTRACED) != pid) break;
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        take_snapshot("round " + std::to_string(round) + " at the end");
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        take_snapshot("round " + std::to_string(round) + " 2.5 s after the end");
        break;
      }
      take_snapshot("round " + std::to_string(round) + " stop " + std::to_string(++stops));
      ::kill(pid, SIGCONT);
    }
  }

  int old_bundles = 0, new_bundles = 0;
  for (const auto& [moment, copy] : snapshots) {
    SCOPED_TRACE(moment);
    // 0: clean; 1: the journal was replayed or errors corrected, as after any power cut.
    const int fsck = run_program({"e2fsck", "-fy", copy.string()}).status;
    EXPECT_TRUE(fsck == 0 || fsck == 1) << "e2fsck status " << fsck;
    ASSERT_TRUE(run_ok({"mount", "-o", "ro,loop", copy.string(), check.string()}));
    const std::string found = whole_version(check / "apps/Varlo.app");
    run_ok({"umount", check.string()});
    fs::remove(copy);
    EXPECT_TRUE(found == "v1" || found == "v2") << found;
    (found == "v1" ? old_bundles : new_bundles) += 1;
  }
  std::cout << "power loss: " << snapshots.size() << " disk copies over " << round << " installations: "
            << old_bundles << " v1, " << new_bundles << " v2\n";
  EXPECT_GE(snapshots.size(), 20u);
  EXPECT_EQ(whole_version(bundle), round % 2 == 1 ? "v2" : "v1");
}

}  // namespace
}  // namespace varlo::test
