/*
 * Connects the updater to the shell. updater_plugin builds the plug-in whose init reads the
 * "updater" configuration section and stores the resulting state in the App under state_key.
 * make_app_handle wraps a shell App in an AppHandle, so updater code reads product data,
 * arguments, executable path, package kind and that stored state through one interface.
 * updater_state reads under the same key init stored under.
 */
#include "varlo/updater/plugin.h"

#include "varlo/updater/config.h"

namespace varlo::updater {

namespace {

constexpr const char* state_key = "updater";

class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(varlo::shell::App app) : app_(std::move(app)) {}

  [[nodiscard]] std::string product_name() const override { return app_.context().product_info.name; }
  [[nodiscard]] SemVer product_version() const override { return app_.context().product_info.version; }
  [[nodiscard]] std::vector<std::string> recorded_args() const override { return app_.args(); }
  [[nodiscard]] varlo::Result<std::filesystem::path, IoError> executable_path() const override {
    return app_.executable_path();
  }
  [[nodiscard]] MainThreadRunner main_thread_runner() const override {
    // The runner captures its own App by value, so it does not refer back to this handle.
    return [app = app_](std::function<void()> job) { return app.post_to_main(std::move(job)); };
  }
  [[nodiscard]] BundleKind bundle_kind() const override {
    // Each shell package kind maps to the BundleKind of the same name; the return after the switch
    // covers values outside the listed enumerators.
    switch (app_.package_kind()) {
      case varlo::shell::PackageKind::Deb: return BundleKind::Deb;
      case varlo::shell::PackageKind::Rpm: return BundleKind::Rpm;
      case varlo::shell::PackageKind::AppImage: return BundleKind::AppImage;
      case varlo::shell::PackageKind::Msi: return BundleKind::Msi;
      case varlo::shell::PackageKind::Nsis: return BundleKind::Nsis;
      case varlo::shell::PackageKind::Unknown: return BundleKind::Unknown;
    }
    return BundleKind::Unknown;
  }
  void cleanup_before_exit() override { app_.cleanup_before_exit(); }
  [[nodiscard]] std::shared_ptr<const UpdaterState> updater_state() const override {
    return app_.state<UpdaterState>(state_key);
  }

 private:
  varlo::shell::App app_;
};

}  // namespace

varlo::shell::Plugin updater_plugin() {
  varlo::shell::Plugin plugin;
  plugin.name = "updater";
  plugin.init = [](varlo::shell::App& app) -> varlo::Result<void> {
    // A configuration error fails init, and then nothing is stored under state_key.
    auto state = init_updater_plugin(app.context().plugin_config("updater"));
    if (!state) return tl::unexpected(state.error());
    app.manage(state_key, *state);
    return {};
  };
  // Registered so that the gate can answer for them; no page is granted any, so the handler is
  // never reached. Updates run only through the start-up flow.
  plugin.commands = {"check", "download", "install", "download_and_install"};
  plugin.handler = [](const varlo::shell::App&, std::string_view command, const nlohmann::json&)
      -> varlo::Result<nlohmann::json> {
    return varlo::fail("the updater command `" + std::string(command) + "` is not available to pages");
  };
  return plugin;
}

AppHandlePtr make_app_handle(varlo::shell::App app) { return std::make_shared<ShellAppHandle>(std::move(app)); }

}  // namespace varlo::updater
