// The replacement of the bundle: renames, recovery, the administrator path's hand-over.
#include <sys/stat.h>

#include <thread>

#include "fixture.h"
#include "varlo/log.h"

namespace varlo::test {
namespace {

using updater::ErrorKind;
using updater::detail::SwapStep;

class InstallTest : public InstallFixture {
 protected:
  // Fails the listed steps with the given errno.
  static void fail_steps(std::vector<std::pair<SwapStep, int>> faults) {
    updater::detail::set_swap_fault([faults](SwapStep step) {
      for (auto [s, err] : faults) {
        if (s == step) return err;
      }
      return 0;
    });
  }

  void expect_new_bundle() {
    EXPECT_EQ(read_text(bundle() / "version"), "new");
    EXPECT_EQ(read_text(bundle() / "Contents/MacOS/varlo"), "new binary");
  }
};

TEST_F(InstallTest, ReplacesAWritableBundleWithoutAPromptBothWithAndWithoutExchange) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    write_text(bundle() / "version", "old");
    if (!exchange) fail_steps({{SwapStep::Exchange, EINVAL}});
    auto result = install(new_version_archive());
    ASSERT_TRUE(result) << result.error().message();
    expect_new_bundle();
    EXPECT_EQ(elevated_.calls, 0);
    EXPECT_TRUE(is_empty_dir(tmp())) << "the previous bundle went with the backup directory";
    EXPECT_EQ(listing(apps()),
              (std::set<std::string>{"d:Varlo.app", "f:Varlo.app/version", "d:Varlo.app/Contents",
                                     "f:Varlo.app/Contents/Info.plist", "d:Varlo.app/Contents/MacOS",
                                     "f:Varlo.app/Contents/MacOS/varlo"}));
    fs::remove_all(bundle());
    write_text(bundle() / "Contents/MacOS/varlo", "old binary");
  }
}

TEST_F(InstallTest, NewBundleThatCannotBeMovedInPlaceBringsThePreviousOneBack) {
  fail_steps({{SwapStep::Exchange, EINVAL}, {SwapStep::MoveIntoPlace, EIO}});
  auto result = install(new_version_archive());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::IoFailure);
  EXPECT_EQ(result.error().io_code(), std::error_code(EIO, std::generic_category()));
  expect_bundle_untouched();
  EXPECT_TRUE(is_empty_dir(tmp()));
}

TEST_F(InstallTest, BackupHoldingTheOnlyCopyIsNeverDeleted) {
  fail_steps({{SwapStep::Exchange, EINVAL}, {SwapStep::MoveIntoPlace, EIO}, {SwapStep::MoveBack, EIO}});
  auto result = install(new_version_archive());
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(bundle()));
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(tmp())) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename().string().rfind("varlo-current-app-", 0), 0u);
  EXPECT_EQ(read_text(kept[0] / "current_app/version"), "old");
}

TEST_F(InstallTest, TemporaryDirectoriesHaveTheirPrefixAndSixLettersOrDigits) {
  std::vector<std::string> seen;
  updater::detail::set_swap_fault([&](SwapStep step) {
    if (step == SwapStep::Exchange) {
      for (const auto& e : fs::directory_iterator(tmp())) seen.push_back(e.path().filename().string());
    }
    return 0;
  });
  ASSERT_TRUE(install(new_version_archive()));
  ASSERT_EQ(seen.size(), 2u);
  std::sort(seen.begin(), seen.end());
  for (const auto& [name, prefix] :
       {std::pair{seen[0], std::string("varlo-current-app-")}, std::pair{seen[1], std::string("varlo-updated-app-")}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(name.size(), prefix.size() + 6);
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    for (char c : name.substr(prefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  }
}

TEST_F(InstallTest, OtherFailuresToMoveTheBundleAsideAreIoFailures) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    int expected;
  };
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
    row.arrange();
    auto result = install(new_version_archive());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::IoFailure);
    EXPECT_EQ(result.error().io_code(), std::error_code(row.expected, std::generic_category()));
    EXPECT_EQ(elevated_.calls, 0);
    EXPECT_TRUE(is_empty_dir(tmp()));
    updater::detail::set_swap_fault(nullptr);
    write_text(bundle() / "version", "old");
  }
}

TEST_F(InstallTest, MissingTouchProgramDoesNotFailTheInstallation) {
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directories(scratch_ / "empty-bin");
  auto archive = new_version_archive();
  ::setenv("PATH", (scratch_ / "empty-bin").c_str(), 1);
  auto result = install(archive);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(result) << result.error().message();
  expect_new_bundle();
}

bool other_volume(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST_F(InstallTest, TemporaryDirectoriesGoBesideTheBundleWhenTheTemporaryDirectoryIsOnAnotherVolume) {
  if (!other_volume("/dev/shm", apps())) GTEST_SKIP() << "needs /dev/shm on another file system";
  std::string templ = "/dev/shm/varlo-h5-test-XXXXXX";
  const fs::path shm_tmp = ::mkdtemp(templ.data());
  ::setenv("TMPDIR", shm_tmp.c_str(), 1);
  std::vector<std::string> beside;
  updater::detail::set_swap_fault([&](SwapStep step) {
    if (step == SwapStep::Exchange) {
      for (const auto& e : fs::directory_iterator(apps())) beside.push_back(e.path().filename().string());
    }
    return 0;
  });
  auto result = install(new_version_archive());
  const bool shm_untouched = is_empty_dir(shm_tmp);
  fs::remove_all(shm_tmp);
  ASSERT_TRUE(result) << result.error().message();
  expect_new_bundle();
  EXPECT_EQ(beside.size(), 3u) << "the bundle and the two temporary directories";
  EXPECT_TRUE(shm_untouched);
  EXPECT_EQ(listing(apps()).count("d:Varlo.app"), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(apps()), fs::directory_iterator()), 1);
}

// The administrator path with the permission error injected (the real one is in elevated_test).
class ElevatedHandOverTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    fail_steps({{SwapStep::Exchange, EACCES}, {SwapStep::MoveAside, EACCES}});
  }
  void expect_refusal(const updater::Result<void>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::IoFailure);
    EXPECT_EQ(result.error().message(), "Failed to move the new app into place");
    EXPECT_EQ(result.error().io_code(), std::make_error_code(std::errc::permission_denied));
    expect_bundle_untouched();
    EXPECT_TRUE(is_empty_dir(tmp()));
  }
};

// Runs the privileged command as the test user, on a thread standing in for the main thread.
class ShellElevated final : public updater::ElevatedRunner {
 public:
  varlo::Result<void> run(const std::string& command, const std::string& script) override {
    thread = std::this_thread::get_id();
    EXPECT_EQ(script, updater::compose_applescript(command));
    if (std::system(("/bin/sh -c " + shq(command)).c_str()) != 0) return varlo::fail("command failed");
    return {};
  }
  std::thread::id thread;
};

TEST_F(ElevatedHandOverTest, PostsTheCommandToTheMainThreadAndWaitsForIt) {
  std::vector<std::string> lines;
  log::set_sink([&](log::Level, std::string_view, std::string_view text) { lines.emplace_back(text); },
                log::Level::Debug);
  ShellElevated shell;
  std::thread main_thread;
  updater::MainThreadRunner runner = [&](std::function<void()> job) {
    main_thread = std::thread(std::move(job));
    return true;
  };
  auto result = updater::install_inner(new_version_archive(), bundle(), runner, shell);
  main_thread.join();
  log::set_sink(nullptr, log::Level::Off);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_NE(shell.thread, std::this_thread::get_id());
  EXPECT_EQ(read_text(bundle() / "version"), "new");
  EXPECT_TRUE(is_empty_dir(tmp()));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "app installation needs admin privileges"), lines.end());
}

TEST_F(ElevatedHandOverTest, EveryFailureOfTheHandOverGivesTheFixedMessage) {
  std::vector<std::function<void()>> dropped;
  const std::vector<std::pair<std::string, updater::MainThreadRunner>> rows = {
      {"the event loop no longer runs", [](std::function<void()>) { return false; }},
      {"the job is dropped unrun",
       [](std::function<void()> job) {
         auto gone = std::move(job);
         return true;
       }},
      {"the administrator refuses", inline_runner_},
      {"no runner", nullptr},
  };
  for (const auto& [name, runner] : rows) {
    SCOPED_TRACE(name);
    expect_refusal(updater::install_inner(new_version_archive(), bundle(), runner, elevated_));
  }
  EXPECT_EQ(elevated_.calls, 1);
}

// The privileged command removed the bundle, then could not move the new one: the unpacked
// copy is the only application left and stays where it is.
class RemovesThenFails final : public updater::ElevatedRunner {
 public:
  explicit RemovesThenFails(fs::path bundle) : bundle_(std::move(bundle)) {}
  varlo::Result<void> run(const std::string&, const std::string&) override {
    fs::remove_all(bundle_);
    return varlo::fail("mv failed");
  }

 private:
  fs::path bundle_;
};

TEST_F(ElevatedHandOverTest, UnpackedCopyIsKeptWhenTheCommandFailedAfterRemovingTheBundle) {
  RemovesThenFails elevated(bundle());
  auto result = updater::install_inner(new_version_archive(), bundle(), inline_runner_, elevated);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to move the new app into place");
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(tmp())) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename().string().rfind("varlo-updated-app-", 0), 0u);
  EXPECT_EQ(read_text(kept[0] / "version"), "new");
}

}  // namespace
}  // namespace varlo::test
