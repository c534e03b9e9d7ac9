/*
 * Checks the AppContext that generate_context builds: its identity and product info, the single
 * main window with each of its settings, the updater plugin's JSON, the window icon, and that
 * assets, security and packaging switch nothing on. Values that come from settings (version, site
 * URL, update endpoint, public key) are compared with the settings functions rather than literals,
 * so those checks follow a change of settings. Every other value is a fixed expectation that a
 * configuration change has to update here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "varlo/context/product_context.h"
#include "varlo/settings.h"

namespace varlo::context {
namespace {

// A fresh context per test. EXPECT_TRUE is used because a fatal assertion cannot appear in a
// function returning a value; the streamed error() is evaluated only when has_value() is false.
AppContext context() {
  auto built = generate_context();
  EXPECT_TRUE(built.has_value()) << built.error().message;
  return std::move(*built);
}

// Name and version are each read through an accessor and through config or product_info, and both
// must agree; authors must be an empty string rather than absent.
TEST(AppContext, IdentityAndProductInfoComeFromTheCompiledInSettings) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.product_name(), "Varlo");
  EXPECT_EQ(ctx.config.product_name, "Varlo");
  EXPECT_EQ(ctx.identifier(), "com.pelmora.app");
  EXPECT_FALSE(ctx.config.main_binary_name.has_value());
  EXPECT_EQ(ctx.version_text(), std::string(settings::version()));
  EXPECT_EQ(ctx.product_info.version.to_string(), std::string(settings::version()));
  EXPECT_EQ(ctx.product_info.name, "Varlo");
  EXPECT_EQ(ctx.product_info.authors, "");
  EXPECT_EQ(ctx.product_info.package_name, "varlo-desktop");
  // Only the parsed host goes into the description, so the scheme and the /listings path never
  // appear in it.
  const auto site = Url::parse(settings::site_url());
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(ctx.product_info.description, "Thin native desktop shell wrapping " + std::string(site->host()));
}

TEST(AppContext, TheOnlyWindowIsMainOnTheSitePageWithItsSizes) {
  const AppContext ctx = context();
  ASSERT_EQ(ctx.windows().size(), 1u);
  const MainWindowConfig& w = ctx.windows().front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  // The window URL and the site URL are compared after both pass through href(). The site URL must
  // use https and the /listings path, with no query and no fragment.
  EXPECT_EQ(w.url.href(), Url::parse(settings::site_url())->href());
  EXPECT_EQ(w.url.scheme(), "https");
  EXPECT_EQ(w.url.pathname(), "/listings");
  EXPECT_FALSE(w.url.query().has_value());
  EXPECT_FALSE(w.url.fragment().has_value());
  EXPECT_EQ(w.title, "Varlo");
  EXPECT_EQ(w.width, 1400.0);
  EXPECT_EQ(w.height, 900.0);
  EXPECT_EQ(w.min_width, 900.0);
  EXPECT_EQ(w.min_height, 600.0);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  EXPECT_FALSE(w.center);

  // A table of every boolean window setting with its expected value, so a failure names the
  // setting through SCOPED_TRACE.
  struct Flag {
    const char* name;
    bool value;
    bool expected;
  };
  const Flag flags[] = {
      {"resizable", w.resizable, true},
      {"maximizable", w.maximizable, true},
      {"minimizable", w.minimizable, true},
      {"closable", w.closable, true},
      {"fullscreen", w.fullscreen, false},
      {"maximized", w.maximized, false},
      {"focus", w.focus, true},
      {"focusable", w.focusable, true},
      {"visible", w.visible, true},
      {"decorations", w.decorations, true},
      {"hidden_title", w.hidden_title, false},
      {"transparent", w.transparent, false},
      {"shadow", w.shadow, true},
      {"always_on_top", w.always_on_top, false},
      {"always_on_bottom", w.always_on_bottom, false},
      {"visible_on_all_workspaces", w.visible_on_all_workspaces, false},
      {"content_protected", w.content_protected, false},
      {"accept_first_mouse", w.accept_first_mouse, false},
      {"incognito", w.incognito, false},
      {"javascript_disabled", w.javascript_disabled, false},
      {"drag_drop_enabled", w.drag_drop_enabled, true},
      {"zoom_hotkeys_enabled", w.zoom_hotkeys_enabled, false},
      {"allow_link_preview", w.allow_link_preview, true},
      {"form_autofill_enabled", w.form_autofill_enabled, true},
      {"skip_taskbar", w.skip_taskbar, false},
      {"browser_extensions_enabled", w.browser_extensions_enabled, false},
      {"use_https_scheme", w.use_https_scheme, false},
      {"disable_input_accessory_view", w.disable_input_accessory_view, false},
  };
  for (const Flag& flag : flags) {
    SCOPED_TRACE(flag.name);
    EXPECT_EQ(flag.value, flag.expected);
  }
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Visible);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::Default);
  // Each optional setting is tested through its bool conversion and all are combined into one
  // flag, so the failure message does not name which member is set.
  const bool any_set = w.prevent_overflow || w.theme || w.background_color || w.window_effects ||
                       w.traffic_light_position || w.tabbing_identifier || w.parent || w.user_agent || w.proxy_url ||
                       w.data_directory || w.data_store_identifier || w.background_throttling || w.devtools ||
                       w.window_classname || w.additional_browser_args || w.activity_name ||
                       w.created_by_activity_name || w.requested_by_scene_identifier;
  EXPECT_FALSE(any_set) << "a setting documented as not set has a value";
}

TEST(AppContext, UpdaterSettingsListEndpointsThenPubkeyAndNothingElseAnswers) {
  const AppContext ctx = context();
  const nlohmann::json* updater = ctx.plugin_config("updater");
  ASSERT_NE(updater, nullptr);
  // dump() without indentation gives compact JSON, so this pins the exact text: one endpoint, then
  // the public key, and no other key.
  EXPECT_EQ(updater->dump(), std::string(R"({"endpoints":[")") + std::string(settings::update_endpoint()) + R"("],"pubkey":")" +
                                 std::string(settings::updater_pubkey()) + R"("})");
  ASSERT_EQ(updater->size(), 2u);
  // The first key in iteration order must be endpoints.
  EXPECT_EQ(updater->begin().key(), "endpoints");
  // Pins the length of the compiled-in key text, so a key of another length fails here.
  EXPECT_EQ(settings::updater_pubkey().size(), 152u);

  // Lookup is exact: a different case, a trailing space or the empty name finds nothing.
  for (const char* name : {"dialog", "Updater", "updater ", "", "shell"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ctx.plugin_config(name), nullptr);
  }
  // The updater is the only plugin entry in the config.
  EXPECT_EQ(ctx.config.plugins.size(), 1u);
}

TEST(AppContext, TheEndpointTemplateHoldsTheTargetPlaceholderExactlyOnce) {
  const AppContext ctx = context();
  const auto& endpoints = ctx.plugin_config("updater")->at("endpoints");
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint = endpoints[0].get<std::string>();
  const auto first = endpoint.find("{{target}}");
  ASSERT_NE(first, std::string::npos);
  // The second search starts one past the first match, so it finds only a second, separate
  // occurrence.
  EXPECT_EQ(endpoint.find("{{target}}", first + 1), std::string::npos);
  // No other placeholder: the only braces are the one "{{target}}".
  EXPECT_EQ(std::count(endpoint.begin(), endpoint.end(), '{'), 2);
  EXPECT_EQ(std::count(endpoint.begin(), endpoint.end(), '}'), 2);
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
}

TEST(AppContext, IconIsAnOpaque32By32RgbaImage) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.window_icon.width, 32u);
  EXPECT_EQ(ctx.window_icon.height, 32u);
  // 32 × 32 pixels × 4 bytes (RGBA) = 4096.
  ASSERT_EQ(ctx.window_icon.rgba.size(), 4096u);
  // Alpha is every fourth byte starting at index 3; byte index 7 is pixel 7 / 4 = 1.
  for (std::size_t i = 3; i < ctx.window_icon.rgba.size(); i += 4) {
    ASSERT_EQ(ctx.window_icon.rgba[i], 0xFF) << "pixel " << i / 4;
  }
}

TEST(AppContext, AssetsSecurityAndPackagingCarryNothingSwitchedOn) {
  const AppContext ctx = context();
  // Every lookup misses, including the empty path and the root, so no asset is embedded.
  for (const char* path : {"", "/", "index.html", "/index.html", "/listings"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ctx.assets.get(path).has_value());
  }
  EXPECT_TRUE(ctx.assets.global_hashes.empty());
  EXPECT_TRUE(ctx.assets.html_hashes.empty());

  const SecuritySettings& security = ctx.config.security;
  EXPECT_FALSE(security.csp || security.dev_csp);
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_FALSE(security.disable_asset_csp_modification);
  EXPECT_FALSE(security.asset_protocol.enabled);
  EXPECT_TRUE(security.asset_protocol.scope.empty());
  EXPECT_EQ(security.pattern, IsolationPattern::Direct);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_TRUE(security.headers.empty());

  EXPECT_FALSE(ctx.config.tray_icon.has_value());
  EXPECT_FALSE(ctx.config.macos_private_api);
  EXPECT_FALSE(ctx.config.with_global_api);
  EXPECT_FALSE(ctx.config.frontend_dist.has_value());
  EXPECT_FALSE(ctx.config.dev_url.has_value());
  // Vector equality also fixes the order of the icon paths.
  EXPECT_EQ(ctx.config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_FALSE(ctx.config.bundle.publisher.has_value());
  EXPECT_FALSE(ctx.config.bundle.copyright.has_value());
}

}  // namespace
}  // namespace varlo::context
