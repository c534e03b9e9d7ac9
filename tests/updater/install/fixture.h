#pragma once
// A bundle in a writable folder, a private TMPDIR and an inline main-thread runner.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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
    write_text(bundle() / "version", "old");
    write_text(bundle() / "Contents/MacOS/varlo", "old binary");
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
    write_text(src / "Varlo.app/version", version);
    write_text(src / "Varlo.app/Contents/MacOS/varlo", version + " binary");
    make_runnable(src / "Varlo.app");
    return tar_czf(src, "Varlo.app");
  }

  updater::Result<void> install(const std::vector<std::uint8_t>& archive) {
    return updater::install_inner(archive, bundle(), inline_runner_, elevated_);
  }

  void expect_bundle_untouched() {
    EXPECT_EQ(read_text(bundle() / "version"), "old");
    EXPECT_EQ(read_text(bundle() / "Contents/MacOS/varlo"), "old binary");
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
