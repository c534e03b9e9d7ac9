#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varlo/context/permissions.h"
#include "varlo/result.h"
#include "varlo/semver.h"
#include "varlo/url.h"

// The start-up context's records: every setting of the application as constant data, built once
// by the application (varlo/context/product_context.h) and read-only afterwards, so any thread may
// read it without locking. Plain types; the shell takes the context as a value.
namespace varlo::context {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };

// Keeps a window inside the screen, minus an optional margin.
struct PreventOverflow {
  double margin_width = 0;
  double margin_height = 0;
};

struct WindowEffects {
  std::vector<std::string> effects{};  // names such as "sidebar", "hudWindow"
  std::optional<double> radius{};
  std::optional<Rgba> color{};
};

struct Position {
  double x = 0;
  double y = 0;
};

// The main window's record. The first block is what the program chooses; the rest are the
// shell's ordinary values, spelled out so the window behaves the same everywhere.
struct MainWindowConfig {
  std::string label{};  // the window's identifier: "main"
  bool create = true;   // created by the shell once launching has finished
  Url url;              // the remote page the web view loads
  std::string title{};
  double width = 0;  // initial content size, logical points
  double height = 0;
  double min_width = 0;  // the window cannot be made smaller
  double min_height = 0;
  std::optional<double> max_width{};  // none: no upper limit
  std::optional<double> max_height{};

  std::optional<double> x{};  // none: the windowing system places the window
  std::optional<double> y{};
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;  // at start
  bool maximized = false;   // at start
  bool focus = true;        // takes focus when created
  bool focusable = true;
  bool visible = true;
  bool decorations = true;  // frame and title bar
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;   // hidden from screen capture
  bool accept_first_mouse = false;  // a click on the inactive window only activates it
  std::optional<PreventOverflow> prevent_overflow{};
  std::optional<Theme> theme{};  // none: follows the system appearance
  std::optional<Rgba> background_color{};
  std::optional<WindowEffects> window_effects{};
  std::optional<Position> traffic_light_position{};
  std::optional<std::string> tabbing_identifier{};
  std::optional<std::string> parent{};  // label of a parent window

  std::optional<std::string> user_agent{};                // none: the web view's own user agent
  std::optional<Url> proxy_url{};                         // none: no proxy of the program's own
  std::optional<std::filesystem::path> data_directory{};  // none: the default store
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier{};
  bool incognito = false;  // cookies and site storage persist between runs
  bool javascript_disabled = false;
  bool drag_drop_enabled = true;      // the shell's own file drag-and-drop handling
  bool zoom_hotkeys_enabled = false;  // zoom by keyboard shortcuts
  bool allow_link_preview = true;
  bool form_autofill_enabled = true;
  std::optional<BackgroundThrottling> background_throttling{};  // none: the web view's default
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  std::optional<bool> devtools{};  // none; the shipped program offers no page inspector

  // Settings that only matter on other operating systems.
  std::optional<std::string> window_classname{};
  std::optional<std::string> additional_browser_args{};
  bool skip_taskbar = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool disable_input_accessory_view = false;
  std::optional<std::string> activity_name{};
  std::optional<std::string> created_by_activity_name{};
  std::optional<std::string> requested_by_scene_identifier{};
};

struct AssetProtocolSettings {
  bool enabled = false;
  std::vector<std::string> scope{};  // allowed path patterns
};

enum class IsolationPattern { Direct /* page scripts talk to the shell directly */, Isolated };

struct SecuritySettings {
  std::optional<std::string> csp{};      // for served assets
  std::optional<std::string> dev_csp{};  // for development
  bool freeze_prototype = false;
  bool disable_asset_csp_modification = false;
  AssetProtocolSettings asset_protocol{};
  IsolationPattern pattern = IsolationPattern::Direct;
  std::vector<std::string> capabilities{};       // none: no page command is granted
  std::map<std::string, std::string> headers{};  // extra response headers
};

struct TrayIconSettings {
  std::filesystem::path icon_path{};
  bool icon_as_template = false;
  std::optional<std::string> tooltip{};
};

// Packaging-only values; the running program never reads them.
struct MacosBundleSettings {
  std::optional<std::string> minimum_system_version{};
  std::vector<std::string> frameworks{};
  bool hardened_runtime = true;
};

struct BundleSettings {
  bool active = true;
  std::vector<std::string> icons{};  // in order
  // Not carried in the running program (the About panel finds none).
  std::optional<std::string> publisher{};
  std::optional<std::string> copyright{};
  std::optional<std::string> category{};
  std::optional<std::string> short_description{};
  std::optional<std::string> long_description{};
  MacosBundleSettings macos{};
};

struct AppConfig {
  std::optional<std::string> product_name{};
  std::optional<std::string> main_binary_name{};
  std::optional<std::string> version{};
  std::string identifier{};  // reverse-domain form
  std::vector<MainWindowConfig> windows{};
  SecuritySettings security{};
  std::optional<TrayIconSettings> tray_icon{};
  bool macos_private_api = false;
  bool with_global_api = false;  // no global script object exposing the shell's API in pages
  std::optional<std::string> frontend_dist{};
  std::optional<Url> dev_url{};
  BundleSettings bundle{};
  // Plug-in name -> its settings; "updater" is the only entry. Keys of nlohmann::json objects are
  // sorted, which keeps "endpoints" ahead of "pubkey" as the settings list them.
  std::map<std::string, nlohmann::json> plugins{};
};

struct ProductInfo {
  std::string name{};
  SemVer version;
  std::string authors{};
  std::string description{};
  std::string package_name{};
};

// The default window icon: raw RGBA rows from the top, fully opaque.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba{};  // width * height * 4 bytes
};

// The embedded web assets: none, since every page comes from the remote site.
struct AssetTable {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> assets{};
  std::vector<std::string> global_hashes{};  // content-security-policy hashes for every page
  std::map<std::string, std::vector<std::string>, std::less<>> html_hashes{};  // per page

  [[nodiscard]] std::optional<std::span<const std::uint8_t>> get(std::string_view path) const;
};

struct AppContext {
  AppConfig config;
  ProductInfo product_info;
  WindowIcon window_icon{};
  AssetTable assets{};
  GrantTable grants{};
  PermissionCatalog permissions{};
  // The largest release archive the updater downloads when the release signature states no size;
  // none: the updater's own default.
  std::optional<std::uint64_t> max_release_bytes{};

  // The settings of one plug-in; only "updater" answers, every other name gives null.
  [[nodiscard]] const nlohmann::json* plugin_config(std::string_view name) const;
  [[nodiscard]] const std::string& product_name() const { return product_info.name; }
  [[nodiscard]] std::string version_text() const;
  [[nodiscard]] const std::string& identifier() const { return config.identifier; }
  [[nodiscard]] const std::vector<MainWindowConfig>& windows() const { return config.windows; }
};

}  // namespace varlo::context
