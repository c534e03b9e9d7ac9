// The replacement of the bundle: renames, recovery, the administrator path's hand-over.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"
#include "varlo/log.h"

namespace varlo::test {
namespace {

using updater::ErrorKind;
using updater::detail::SwapStep;

// Adds to InstallFixture a way to make chosen swap steps fail and a check for the new bundle; a
// hook set here stays in force until a test sets another or the fixture's TearDown passes nullptr.
class InstallTest : public InstallFixture {
 protected:
  // Fails the listed steps with the given errno.
  static void fail_steps(std::vector<std::pair<SwapStep, int>> faults) {
    // The hook gets the step being taken and returns an errno to inject, or 0 to let the step run;
    // the list is captured by value, so the hook stays valid after this static function returns.
    updater::detail::set_swap_fault([faults](SwapStep step) {
      // The first pair naming the step wins: with {{Exchange, EINVAL}}, Exchange answers EINVAL
      // and every other step, MoveAside or MoveBack among them, answers 0.
      for (auto [s, err] : faults) {
        if (s == step) return err;
      }
      return 0;
    });
  }

  // Matches what new_version_archive() writes with its default version "new".
  void expect_new_bundle() {
    EXPECT_EQ(read_file(bundle() / "version"), "new");
    EXPECT_EQ(read_file(bundle() / "Contents/MacOS/varlo"), "new binary");
  }
};

// Runs the same installation twice. The first pass leaves the exchange step alone; the second
// makes Exchange fail with EINVAL, and the test expects the two-rename path instead. Both passes
// must succeed without the prompt, leave the previous bundle in one marked folder of TMPDIR and
// leave nothing else there.
TEST_F(InstallTest, ReplacesAWritableBundleWithoutAPromptBothWithAndWithoutExchange) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    // Needed on every pass because the reset at the end of the loop recreates the bundle with only
    // its binary.
    write_file(bundle() / "version", "old");
    // Stays in force for the rest of the test; only the second pass sets it.
    if (!exchange) fail_steps({{SwapStep::Exchange, EINVAL}});
    auto result = install(new_version_archive());
    ASSERT_TRUE(result) << result.error().message();
    expect_new_bundle();
    EXPECT_EQ(elevated_.calls, 0);
    // expect_old_bundle_aside deletes the folder it checked, so the emptiness check next fails on
    // any other leftover.
    expect_old_bundle_aside(tmp());
    EXPECT_TRUE(is_empty_dir(tmp())) << "nothing else left behind";
    // Info.plist comes from make_runnable; no temporary folder may be left beside the bundle.
    EXPECT_EQ(listing(apps()),
              (std::set<std::string>{"d:Varlo.app", "f:Varlo.app/version", "d:Varlo.app/Contents",
                                     "f:Varlo.app/Contents/Info.plist", "d:Varlo.app/Contents/MacOS",
                                     "f:Varlo.app/Contents/MacOS/varlo"}));
    // Back to an old bundle for the next pass.
    fs::remove_all(bundle());
    write_file(bundle() / "Contents/MacOS/varlo", "old binary");
  }
}

// Exchange is unavailable and moving the new tree into place fails with EIO. The old bundle must
// be moved back, and the EIO reported unchanged as an IoFailure in the generic category.
TEST_F(InstallTest, NewBundleThatCannotBeMovedInPlaceBringsThePreviousOneBack) {
  fail_steps({{SwapStep::Exchange, EINVAL}, {SwapStep::MoveIntoPlace, EIO}});
  auto result = install(new_version_archive());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::IoFailure);
  EXPECT_EQ(result.error().io_code(), std::error_code(EIO, std::generic_category()));
  expect_bundle_untouched();
  EXPECT_TRUE(is_empty_dir(tmp()));
}

// When moving the old bundle back fails too, the bundle path stays empty and the marked backup
// folder in TMPDIR holds the only copy, so it must survive the failed installation.
TEST_F(InstallTest, BackupHoldingTheOnlyCopyIsNeverDeleted) {
  fail_steps({{SwapStep::Exchange, EINVAL}, {SwapStep::MoveIntoPlace, EIO}, {SwapStep::MoveBack, EIO}});
  auto result = install(new_version_archive());
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(bundle()));
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(tmp())) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  // rfind from position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(kept[0].filename().string().rfind("varlo-current-app-", 0), 0u);
  EXPECT_EQ(read_file(kept[0] / "current_app/version"), "old");
}

// The hook lists TMPDIR at the Exchange step, when both temporary folders exist, then returns 0 so
// the installation goes on. Names must read prefix, pid, a dash and six letters or digits, e.g.
// varlo-current-app-4242-Ab12Cd for pid 4242.
TEST_F(InstallTest, TemporaryDirectoriesHaveTheirPrefixTheOwnerAndSixLettersOrDigits) {
  std::vector<std::string> seen;
  updater::detail::set_swap_fault([&](SwapStep step) {
    if (step == SwapStep::Exchange) {
      for (const auto& e : fs::directory_iterator(tmp())) seen.push_back(e.path().filename().string());
    }
    return 0;
  });
  ASSERT_TRUE(install(new_version_archive()));
  ASSERT_EQ(seen.size(), 2u);
  // 'c' sorts before 'u', so seen[0] is the current-app folder and seen[1] the updated-app one.
  std::sort(seen.begin(), seen.end());
  for (const auto& [name, prefix] :
       {std::pair{seen[0], std::string("varlo-current-app-")}, std::pair{seen[1], std::string("varlo-updated-app-")}}) {
    SCOPED_TRACE(name);
    const std::string owner = std::to_string(::getpid()) + "-";
    // Fixing the total length pins the random part at exactly six characters.
    ASSERT_EQ(name.size(), prefix.size() + owner.size() + 6);
    EXPECT_EQ(name.substr(0, prefix.size() + owner.size()), prefix + owner);
    for (char c : name.substr(prefix.size() + owner.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  }
}

// Each row makes moving the bundle aside fail in its own way; all must come back as IoFailure with
// that errno, without a prompt and without leftovers in TMPDIR.
TEST_F(InstallTest, OtherFailuresToMoveTheBundleAsideAreIoFailures) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    int expected;
  };
  // A missing bundle fails with ENOENT without any injection; EXDEV is injected on Exchange, and
  // on MoveAside once Exchange answers EINVAL, and neither may lead to the elevated path.
  const std::vector<Row> rows = {
      {"bundle missing", [&] { fs::remove_all(bundle()); }, ENOENT},
      {"another volume",
       [] {
         fail_steps({{SwapStep::Exchange, EXDEV}});
       },
       EXDEV},
      {"another volume, two renames",
       [] {
         fail_steps({{SwapStep::Exchange, EINVAL}, {SwapStep::MoveAside, EXDEV}});
       },
       EXDEV},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Runs before each installation, so in the first row the bundle is already gone when install
    // looks for it.
    row.arrange();
    auto result = install(new_version_archive());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::IoFailure);
    EXPECT_EQ(result.error().io_code(), std::error_code(row.expected, std::generic_category()));
    EXPECT_EQ(elevated_.calls, 0);
    EXPECT_TRUE(is_empty_dir(tmp()));
    // Clears this row's hook and gives the next row a bundle to move; after the first row the
    // bundle consists of this file alone.
    updater::detail::set_swap_fault(nullptr);
    write_file(bundle() / "version", "old");
  }
}

// With PATH pointing at an empty folder no program can be found by name, yet the installation must
// still succeed.
TEST_F(InstallTest, MissingTouchProgramDoesNotFailTheInstallation) {
  // Copied into a string because the pointer getenv returns may not survive the setenv calls
  // below.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directories(scratch_ / "empty-bin");
  // Built before PATH is emptied, since tar_czf runs tar by name.
  auto archive = new_version_archive();
  ::setenv("PATH", (scratch_ / "empty-bin").c_str(), 1);
  auto result = install(archive);
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is restored before this assertion, so a failure here still leaves later tests a working
  // PATH.
  ASSERT_TRUE(result) << result.error().message();
  expect_new_bundle();
}

// True only when both paths can be stat'ed and lie on different devices; a missing /dev/shm gives
// false and the test below skips.
bool other_volume(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

// TMPDIR is on another file system here. At the Exchange step the hook lists the bundle's parent,
// which must hold the bundle plus both temporary folders, while the /dev/shm folder stays empty.
TEST_F(InstallTest, TemporaryDirectoriesGoBesideTheBundleWhenTheTemporaryDirectoryIsOnAnotherVolume) {
  if (!other_volume("/dev/shm", apps())) GTEST_SKIP() << "needs /dev/shm on another file system";
  const TempDir shm("varlo-h5-test", "/dev/shm");
  const fs::path& shm_tmp = shm.path();
  ::setenv("TMPDIR", shm_tmp.c_str(), 1);
  std::vector<std::string> beside;
  updater::detail::set_swap_fault([&](SwapStep step) {
    if (step == SwapStep::Exchange) {
      for (const auto& e : fs::directory_iterator(apps())) beside.push_back(e.path().filename().string());
    }
    return 0;
  });
  auto result = install(new_version_archive());
  // Read right after the installation, before any assertion can end the test.
  const bool shm_untouched = is_empty_dir(shm_tmp);
  ASSERT_TRUE(result) << result.error().message();
  expect_new_bundle();
  EXPECT_EQ(beside.size(), 3u) << "the bundle and the two temporary directories";
  EXPECT_TRUE(shm_untouched);
  // The backup sits beside the bundle; removing it leaves the bundle as the parent's only entry,
  // which the last line checks.
  expect_old_bundle_aside(apps());
  EXPECT_EQ(listing(apps()).count("d:Varlo.app"), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(apps()), fs::directory_iterator()), 1);
}

// Forking and reaping a child gives a pid whose process has ended; the parent's pid stands for a
// live owner. The sweep must remove the four kinds of marked folders of the ended owner. It must
// keep those of a live owner or of this process, those without an owner, those whose suffix isn't
// exactly six characters, and those with another prefix.
TEST_F(InstallTest, SweepRemovesOnlyItsOwnFoldersWhoseProcessIsGone) {
  // A process that has surely ended: a child already waited for.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getppid());
  struct Row {
    std::string name;
    bool swept;
  };
  const std::vector<Row> rows = {
      {"varlo-current-app-" + dead + "-Ab12Cd", true},
      {"varlo-updated-app-" + dead + "-xY9zz0", true},
      {"varlo-elevated-" + dead + "-000000", true},
      {"varlo-installing-" + dead + "-aaaaaa", true},
      {"varlo-updated-app-" + alive + "-Ab12Cd", false},            // its process still runs
      {"varlo-updated-app-" + std::to_string(::getpid()) + "-Ab12Cd", false},  // this process
      {"varlo-updated-app-Ab12Cd", false},                           // no owner in the name
      {"varlo-updated-app-" + dead + "-Ab12C", false},               // not six characters
      {"varlo-updated-app-" + dead + "-Ab12Cd-x", false},
      {"other-" + dead + "-Ab12Cd", false},
  };
  // The same folders go both into TMPDIR and beside the bundle, since the sweep must cover both
  // places.
  for (const fs::path& place : {tmp(), apps()}) {
    for (const auto& row : rows) write_file(place / row.name / "inside/file", "x");
  }
  // One call given the bundle path is expected to clean TMPDIR and the bundle's parent alike.
  updater::sweep_stale_temp_dirs(bundle());
  for (const fs::path& place : {tmp(), apps()}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(place / row.name);
      EXPECT_EQ(fs::exists(place / row.name), !row.swept);
    }
  }
  // Sweeping beside the bundle must not touch the bundle itself.
  expect_bundle_untouched();
}

// The installing process is a child that exits right after installing. Its backup folder, marked
// with the child's pid, must outlast it in TMPDIR until a later sweep sees that pid gone and
// removes it.
TEST_F(InstallTest, PreviousBundleOutlivesTheInstallingProcessOnlyUntilTheNextStartSweeps) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    write_file(bundle() / "version", "old");
    write_file(bundle() / "Contents/MacOS/varlo", "old binary");
    // The installing process ends right after the installation, as the relaunch ends it.
    const pid_t installer = ::fork();
    ASSERT_GE(installer, 0);
    if (installer == 0) {
      // Set in the child only; the parent's hook stays unset.
      if (!exchange) fail_steps({{SwapStep::Exchange, EINVAL}});
      ::_exit(install(new_version_archive()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(installer, &status, 0), installer);
    // The child exits 0 only when install succeeded.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expect_new_bundle();

    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(tmp())) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u) << "only the folder holding the previous bundle";
    EXPECT_TRUE(left[0].filename().string().starts_with("varlo-current-app-" + std::to_string(installer) + "-"));
    EXPECT_EQ(read_file(left[0] / "current_app/version"), "old");

    // Stands for the relaunched program's start: a bundle is in place, so the ended owner's backup
    // may go.
    updater::sweep_stale_temp_dirs(bundle());  // the relaunched program's start
    EXPECT_TRUE(is_empty_dir(tmp()));
    expect_new_bundle();
  }
}

// Without a bundle in place, the backup of an ended owner is the only copy of the app. The sweep
// must keep it, yet still remove the half-extracted folder of the same owner.
TEST_F(InstallTest, SweepKeepsThePreviousBundleWhenNoBundleIsInPlace) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path backup = tmp() / ("varlo-current-app-" + std::to_string(gone) + "-Ab12Cd");
  const fs::path extract = tmp() / ("varlo-updated-app-" + std::to_string(gone) + "-Ab12Cd");
  write_file(backup / "current_app/version", "old");
  write_file(extract / "half/file", "x");
  fs::remove_all(bundle());
  updater::sweep_stale_temp_dirs(bundle());
  EXPECT_EQ(read_file(backup / "current_app/version"), "old") << "the only copy of the app";
  EXPECT_FALSE(fs::exists(extract));
}

// The administrator path with the permission error injected (the real one is in elevated_test).
class ElevatedHandOverTest : public InstallTest {
 protected:
  // Both the exchange and the rename aside fail with EACCES, the permission error these tests use
  // to reach the administrator path.
  void SetUp() override {
    InstallTest::SetUp();
    fail_steps({{SwapStep::Exchange, EACCES}, {SwapStep::MoveAside, EACCES}});
  }
  // Whatever the prompt answered, the tests expect the same fixed message with permission_denied,
  // the old bundle in place and TMPDIR emptied.
  void expect_refusal(const updater::Result<void>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::IoFailure);
    EXPECT_EQ(result.error().message(), "Failed to move the new app into place");
    EXPECT_EQ(result.error().io_code(), std::make_error_code(std::errc::permission_denied));
    expect_bundle_untouched();
    EXPECT_TRUE(is_empty_dir(tmp()));
  }
};

// Records where and with what the administrator step was asked for.
class RecordingElevated final : public updater::ElevatedRunner {
 public:
  // Reads the archive and signature files while they exist: once install_inner returns, TMPDIR
  // must be empty, so they can't be read afterwards.
  varlo::Result<void> run(const updater::ElevatedCommand& command) override {
    thread = std::this_thread::get_id();
    last = command;
    archive = read_file(command.arguments.at(2));
    signature = read_file(command.arguments.at(3));
    return varlo::fail("cancelled");
  }
  std::thread::id thread;
  updater::ElevatedCommand last;
  std::string archive, signature;
};

// The main-thread runner here only counts and returns false; the prompt must still run, on the
// thread that called install_inner, with nothing posted.
TEST_F(ElevatedHandOverTest, WaitsForThePromptOnTheInstallingThreadAndLeavesTheMainThreadFree) {
  std::vector<std::string> lines;
  // Collects log texts at Debug and up; the sink is reset before the first assertion so it never
  // outlives lines.
  log::set_sink([&](log::Level, std::string_view, std::string_view text) { lines.emplace_back(text); },
                log::Level::Debug);
  RecordingElevated prompt;
  int posted = 0;
  updater::MainThreadRunner runner = [&](std::function<void()>) { ++posted;
    return false;
  };
  const auto archive = new_version_archive();
  // The signature text is handed over as given; the file at argument 3 must hold exactly it.
  const updater::SignedArchive signed_archive{archive, "c2lnbmF0dXJl"};
  auto result = updater::install_inner(signed_archive, bundle(), runner, prompt);
  log::set_sink(nullptr, log::Level::Off);
  expect_refusal(result);
  EXPECT_EQ(prompt.thread, std::this_thread::get_id());
  EXPECT_EQ(posted, 0) << "nothing waits on the main thread";
  // The helper inside the current bundle, "--", the archive file, the signature file, and one more
  // argument not checked here.
  ASSERT_EQ(prompt.last.arguments.size(), 5u);
  EXPECT_EQ(prompt.last.arguments[0], (bundle() / "Contents/Helpers/varlo-installer").string());
  EXPECT_EQ(prompt.last.arguments[1], "--");
  EXPECT_EQ(prompt.archive, std::string(archive.begin(), archive.end())) << "the archive as verified";
  EXPECT_EQ(prompt.signature, "c2lnbmF0dXJl");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "app installation needs admin privileges"), lines.end());
}

// A non-empty signature reaches the refusing prompt once; an empty one fails before any prompt;
// both end in the same refusal.
TEST_F(ElevatedHandOverTest, EveryFailureGivesTheFixedMessageAndLeavesNothingBehind) {
  struct Row {
    std::string name;
    std::string signature;
    int calls;  // how often the prompt is shown
  };
  const std::vector<Row> rows = {
      {"the administrator refuses", "c2ln", 1},
      {"no signature to hand over", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // elevated_ is shared by the rows, so its count starts over for each.
    elevated_.calls = 0;
    const auto archive = new_version_archive();
    expect_refusal(updater::install_inner(updater::SignedArchive{archive, row.signature}, bundle(), inline_runner_,
                                          elevated_));
    EXPECT_EQ(elevated_.calls, row.calls);
  }
}

}  // namespace
}  // namespace varlo::test
