#pragma once
// A bundle in a writable folder, a private TMPDIR and an inline main-thread runner.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "install_detail.h"
#include "support.h"
#include "varlo/updater/install.h"

namespace varlo::test {

// An elevated runner that must not be reached unless a test says so.
class RefusingElevated final : public updater::ElevatedRunner {
 public:
  varlo::Result<void> run(const updater::ElevatedCommand& command) override {
    ++calls;
    last = command;
    return varlo::fail("refused by the test");
  }
  int calls = 0;
  updater::ElevatedCommand last;
};

class InstallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    write_file(bundle() / "version", "old");
    write_file(bundle() / "Contents/MacOS/varlo", "old binary");
  }
  void TearDown() override {
    updater::detail::set_swap_fault(nullptr);
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  fs::path tmp() const { return scratch_ / "tmp"; }
  fs::path apps() const { return scratch_ / "apps"; }
  fs::path bundle() const { return apps() / "Varlo.app"; }

  // A new version as `tar czf` makes it: Varlo.app/{version,Contents/MacOS/varlo}.
  std::vector<std::uint8_t> new_version_archive(const std::string& version = "new") {
    const fs::path src = scratch_ / ("src-" + version);
    write_file(src / "Varlo.app/version", version);
    write_file(src / "Varlo.app/Contents/MacOS/varlo", version + " binary");
    make_runnable(src / "Varlo.app");
    return tar_czf(src, "Varlo.app");
  }

  updater::Result<void> install(const std::vector<std::uint8_t>& archive) {
    return updater::install_inner(archive, bundle(), inline_runner_, elevated_);
  }

  // After a completed installation the previous bundle waits, for the next start's sweep, in one
  // folder of `place` marked with the installing process's id; checks it is there whole and
  // removes it as that sweep would.
  void expect_old_bundle_aside(const fs::path& place, pid_t owner = ::getpid()) {
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(place)) {
      if (e.path().filename().string().starts_with("varlo-current-app-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << "one folder holding the previous bundle in " << place;
    const std::string name = aside[0].filename().string();
    EXPECT_EQ(name.substr(0, name.size() - 6), "varlo-current-app-" + std::to_string(owner) + "-");
    EXPECT_EQ(read_file(aside[0] / "current_app/version"), "old");
    EXPECT_EQ(read_file(aside[0] / "current_app/Contents/MacOS/varlo"), "old binary");
    fs::remove_all(aside[0]);
  }

  void expect_bundle_untouched() {
    EXPECT_EQ(read_file(bundle() / "version"), "old");
    EXPECT_EQ(read_file(bundle() / "Contents/MacOS/varlo"), "old binary");
  }

  TempDir scratch_;
  RefusingElevated elevated_;
  updater::MainThreadRunner inline_runner_ = [](std::function<void()> job) {
    job();
    return true;
  };

 private:
  std::optional<std::string> saved_tmpdir_;
};

}  // namespace varlo::test
