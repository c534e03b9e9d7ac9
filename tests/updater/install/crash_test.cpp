// Crash safety: an installation killed at any moment leaves a complete bundle at the path.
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

class CrashTest : public InstallFixture {};

// A version's tree: many files of known sizes and a version mark in every one of them.
void make_version(const fs::path& app, const std::string& version, int files) {
  for (int i = 0; i < files; ++i) {
    std::string body(static_cast<std::size_t>(2000 + (i * 3571) % 120000), static_cast<char>('a' + i % 26));
    write_file(app / ("Contents/Resources/d" + std::to_string(i % 17) + "/f" + std::to_string(i)), version + body);
  }
  write_file(app / "version", version);
  make_runnable(app);
}

// The bundle at the path is one of the two versions, whole: every file there, marked with it.
bool complete_bundle(const fs::path& bundle, int files, std::string& version) {
  version = read_file(bundle / "version");
  if (version != "v1" && version != "v2") return false;
  for (int i = 0; i < files; ++i) {
    const fs::path f = bundle / ("Contents/Resources/d" + std::to_string(i % 17) + "/f" + std::to_string(i));
    std::error_code ec;
    auto size = fs::file_size(f, ec);
    if (ec || size != version.size() + 2000 + (i * 3571) % 120000) return false;
  }
  return true;
}

TEST_F(CrashTest, KilledInstallationsAlwaysLeaveAWholeBundle) {
  constexpr int files = 250;
  const fs::path src = scratch_ / "src";
  make_version(src / "v1/Varlo.app", "v1", files);
  make_version(src / "v2/Varlo.app", "v2", files);
  const std::vector<std::uint8_t> archives[] = {tar_czf(src / "v1", "Varlo.app"), tar_czf(src / "v2", "Varlo.app")};
  fs::remove_all(bundle());
  fs::copy(src / "v1/Varlo.app", bundle(), fs::copy_options::recursive);

  auto run_install = [&](const std::vector<std::uint8_t>& archive) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(install(archive) ? 0 : 1);
    return pid;
  };
  // How long one installation takes here, so that the kills spread over all of it.
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(run_install(archives[1]), &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto duration = std::chrono::steady_clock::now() - start;
  // Kills land anywhere from the start to a little past the usual end; a run that finished
  // first narrows the window, so that a slow first measurement cannot make every kill late.
  long window = std::chrono::duration_cast<std::chrono::microseconds>(duration * 1.2).count();
  std::mt19937 random(12345);
  int kills = 0, losses = 0, finished = 0;
  std::string version = "v2";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int run = 0; run < 40 && std::chrono::steady_clock::now() < deadline; ++run) {
    pid_t pid = run_install(archives[version == "v1" ? 1 : 0]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, window)(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ++finished;
      window = window * 4 / 5;
    }
    if (!complete_bundle(bundle(), files, version)) {
      ++losses;
      ADD_FAILURE() << "run " << run << ": the bundle path holds no whole bundle";
      break;
    }
  }
  std::cout << "crash safety: " << kills << " kills, " << losses << " losses (" << finished
            << " runs finished first; one installation takes "
            << std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() << " ms)\n";
  RecordProperty("kills", kills);
  EXPECT_EQ(losses, 0);
  EXPECT_GE(kills, 5) << "the kills should mostly land inside an installation";

  // The next start sweeps what the killed installations left, here and beside the bundle.
  updater::sweep_stale_temp_dirs(bundle());
  EXPECT_TRUE(is_empty_dir(tmp()));
  EXPECT_EQ(listing(apps()).count("d:Varlo.app"), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(apps()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace varlo::test
