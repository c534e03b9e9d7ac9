#pragma once

// What the updater needs from the running application. The shell implements it; tests give their own.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "varlo/result.h"
#include "varlo/semver.h"
#include "varlo/updater/main_thread.h"
#include "varlo/updater/platform.h"

namespace varlo::updater {

struct UpdaterState;  // varlo/updater/config.h

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  [[nodiscard]] virtual std::string product_name() const = 0;
  [[nodiscard]] virtual SemVer product_version() const = 0;
  [[nodiscard]] virtual std::vector<std::string> recorded_args() const = 0;  // program path first
  [[nodiscard]] virtual varlo::Result<std::filesystem::path, IoError> executable_path() const = 0;
  [[nodiscard]] virtual MainThreadRunner main_thread_runner() const = 0;
  [[nodiscard]] virtual BundleKind bundle_kind() const = 0;
  virtual void cleanup_before_exit() = 0;
  // The state registered when the "updater" plug-in was initialised; null if it was not.
  [[nodiscard]] virtual std::shared_ptr<const UpdaterState> updater_state() const = 0;
};
using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace varlo::updater
