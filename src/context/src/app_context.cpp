#include "varlo/context/product_context.h"

#include <utility>

#include "varlo/settings.h"
#include "window_icon.h"

namespace varlo::context {
namespace {

constexpr const char* product_name = "Varlo";

MainWindowConfig main_window(Url page) {
  // Everything not named here keeps the record's ordinary defaults (see MainWindowConfig).
  return MainWindowConfig{
      .label = "main",
      .create = true,
      .url = std::move(page),
      .title = product_name,
      .width = 1400,
      .height = 900,
      .min_width = 900,
      .min_height = 600,
      .max_width = std::nullopt,
      .max_height = std::nullopt,
  };
}

BundleSettings bundle_settings() {
  BundleSettings bundle;
  bundle.active = true;
  bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  bundle.macos.minimum_system_version = "11.0";
  bundle.macos.hardened_runtime = true;
  return bundle;
}

nlohmann::json updater_settings() {
  // Built member by member so the order is fixed: "endpoints", then "pubkey".
  nlohmann::json settings = nlohmann::json::object();
  settings["endpoints"] = nlohmann::json::array({std::string(varlo::settings::update_endpoint())});
  settings["pubkey"] = std::string(varlo::settings::updater_pubkey());
  return settings;
}

}  // namespace

Result<AppContext> generate_context() {
  // Identity.
  AppConfig app;
  app.product_name = product_name;
  app.main_binary_name = std::nullopt;
  app.version = std::string(settings::version());
  app.identifier = std::string(settings::bundle_identifier());

  // The one window; its page address is parsed here.
  auto page = Url::parse(settings::site_url());
  if (!page) {
    return fail("the compiled-in page address \"" + std::string(settings::site_url()) +
                "\" is not a valid URL: " + page.error().message);
  }
  const std::string site_domain(page->host());
  app.windows.push_back(main_window(std::move(*page)));

  // Security, flags and packaging: nothing switched on.
  app.security = SecuritySettings{};
  app.tray_icon = std::nullopt;
  app.macos_private_api = false;
  app.with_global_api = false;
  app.bundle = bundle_settings();

  // Plug-in settings.
  app.plugins.emplace("updater", updater_settings());

  // The running product's own name and version.
  auto version = SemVer::parse(settings::version());
  if (!version) {
    return fail("the compiled-in version \"" + std::string(settings::version()) +
                "\" is not a valid version: " + version.error().message);
  }
  ProductInfo product{product_name, std::move(*version), "", "Thin native desktop shell wrapping " + site_domain,
                      "varlo-desktop"};

  // Permission data and assembly.
  return AppContext{std::move(app),     std::move(product),  default_window_icon(),       AssetTable{},
                    build_grant_table(), build_permission_catalog(), settings::max_release_bytes()};
}

}  // namespace varlo::context
