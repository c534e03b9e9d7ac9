#pragma once

// An application handle for tests: fixed product facts, a chosen executable path, and the
// updater state made from a configuration JSON by the real plug-in check.

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "varlo/updater/app_handle.h"
#include "varlo/updater/config.h"

namespace varlo::test {

class FakeApp : public updater::AppHandle {
 public:
  std::string name = "Varlo";
  std::string version = "1.2.1";
  std::vector<std::string> args = {"/Applications/Varlo.app/Contents/MacOS/varlo", "--flag"};
  varlo::Result<std::filesystem::path, IoError> exe =
      std::filesystem::path("/Applications/Varlo.app/Contents/MacOS/varlo");
  std::shared_ptr<const updater::UpdaterState> state;
  std::atomic<int> cleanups{0};

  [[nodiscard]] std::string product_name() const override { return name; }
  [[nodiscard]] SemVer product_version() const override { return SemVer::parse(version).value(); }
  [[nodiscard]] std::vector<std::string> recorded_args() const override { return args; }
  [[nodiscard]] varlo::Result<std::filesystem::path, IoError> executable_path() const override { return exe; }
  [[nodiscard]] updater::MainThreadRunner main_thread_runner() const override {
    return [](std::function<void()> job) {
      job();
      return true;
    };
  }
  [[nodiscard]] updater::BundleKind bundle_kind() const override { return updater::BundleKind::Unknown; }
  void cleanup_before_exit() override { ++cleanups; }
  [[nodiscard]] std::shared_ptr<const updater::UpdaterState> updater_state() const override { return state; }
};

// A FakeApp whose updater state comes from `section` (which must pass the plug-in check).
inline std::shared_ptr<FakeApp> make_app(const nlohmann::json& section, std::string version = "1.2.1") {
  auto app = std::make_shared<FakeApp>();
  app->version = std::move(version);
  app->state = updater::init_updater_plugin(&section).value();
  return app;
}

}  // namespace varlo::test
