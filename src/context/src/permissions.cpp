/*
 * Builds the permission catalog from a fixed table of command groups. For every command, each
 * group spec yields an allow and a deny permission named from the command, plus a "default" set of
 * allow permissions. A separate "core" group holds no commands and only gathers the core groups'
 * default sets by reference. Both public functions build fresh values on each call, while the spec
 * table is built once and shared.
 */
#include "varlo/context/product_context.h"

#include <string_view>
#include <utility>

namespace varlo::context {
namespace {

// One group of page-facing commands. The allow/deny permissions are derived from the command
// names, so the catalog cannot drift from them.
struct GroupSpec {
  // The group's key in the catalog; it views a string literal from group_specs, so it stays valid
  // for the whole run.
  std::string_view key;
  // This order fixes the order of the default set when all_default is true.
  std::vector<std::string_view> commands;
  // Commands whose allow-permission is in the default set, in order; empty with `all_default`
  // meaning every command in command order.
  std::vector<std::string_view> default_commands;
  // When true, default_commands is ignored even if it is not empty.
  bool all_default = false;
};

// Maps a command name to its permission suffix by turning every underscore into a hyphen, so
// "emit_to" becomes "emit-to"; all other characters are kept.
std::string permission_suffix(std::string_view command) {
  std::string suffix(command);
  for (char& c : suffix) {
    if (c == '_') c = '-';
  }
  return suffix;
}

// Gives default-set entries the same ids that build_group gives the allow permissions.
std::string allow_id(std::string_view command) { return "allow-" + permission_suffix(command); }

// A function-local static, so it is built on the first call, its initialisation is thread-safe
// under C++11, and it lives for the rest of the process.
const std::vector<GroupSpec>& group_specs() {
  // clang-format off
  static const std::vector<GroupSpec> specs = {
      {"core:app",
       {"version", "name", "identifier", "shell_version", "app_show", "app_hide", "default_window_icon",
        "set_app_theme", "set_dock_visibility", "fetch_data_store_identifiers", "remove_data_store", "bundle_type",
        "register_listener", "remove_listener", "locale"},
       {"version", "name", "identifier", "shell_version", "default_window_icon", "bundle_type", "register_listener",
        "remove_listener"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}, true},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}, true},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
       {},
       true},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {},
       true},
      {"core:resources", {"close"}, {}, true},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "get_rect"},
       {},
       true},
      {"core:webview",
       {"create_webview", "create_webview_window", "get_all_webviews", "webview_position", "webview_size", "print",
        "webview_close", "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_zoom",
        "webview_hide", "webview_show", "reparent", "clear_all_browsing_data", "set_webview_background_color",
        "internal_toggle_devtools", "set_webview_auto_resize"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {// Queries: the default set allows these.
        "get_all_windows", "get_focused_window", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
        "is_on_all_workspaces", "title", "current_monitor", "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "theme", "internal_toggle_maximize",
        // Changes.
        "create", "center", "request_user_attention", "set_resizable", "set_maximizable", "set_minimizable",
        "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show", "hide", "close",
        "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom",
        "set_visible_on_all_workspaces", "set_content_protected", "set_size", "set_min_size", "set_max_size",
        "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen", "set_focus",
        "set_focusable", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
        "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
        "set_progress_bar", "set_badge_count", "set_overlay_icon", "set_badge_label", "set_icon",
        "set_background_color", "set_title_bar_style", "set_theme", "set_enabled", "toggle_maximize"},
       {"get_all_windows", "get_focused_window", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
        "is_on_all_workspaces", "title", "current_monitor", "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "theme", "internal_toggle_maximize"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}, {"message", "save", "open"}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}, true},
  };
  // clang-format on
  return specs;
}

// Turns one spec into a group. For example, "set_title" in core:window yields "allow-set-title",
// which allows only set_title, and "deny-set-title", which denies only set_title. Because
// set_title is not in that group's default list, neither id enters the default set.
CommandGroup build_group(const GroupSpec& spec) {
  CommandGroup group;
  group.default_set.id = "default";
  for (std::string_view command : spec.commands) {
    const std::string suffix = permission_suffix(command);
    // Each permission's id repeats its map key; the allow permission lists the command in its
    // first list and the deny permission in its second.
    group.permissions.emplace("allow-" + suffix, CommandPermission{"allow-" + suffix, {std::string(command)}, {}});
    group.permissions.emplace("deny-" + suffix, CommandPermission{"deny-" + suffix, {}, {std::string(command)}});
  }
  // Default entries follow the chosen list's order, so for "dialog" the set is allow-message,
  // allow-save, allow-open rather than command order.
  for (std::string_view command : spec.all_default ? spec.commands : spec.default_commands) {
    group.default_set.permissions.push_back(allow_id(command));
  }
  return group;
}

}  // namespace

PermissionCatalog build_permission_catalog() {
  PermissionCatalog catalog;
  // The "core" group has no commands of its own: its default set gathers the core groups' sets.
  CommandGroup core;
  // Each entry names another group's default set as group key, colon, set id, so it must match a
  // key emplaced below whose set id is "default".
  core.default_set = {
      "default",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
  catalog.groups.emplace("core", std::move(core));
  // The spec keys differ from each other and from "core", so no emplace here collides.
  for (const GroupSpec& spec : group_specs()) {
    catalog.groups.emplace(std::string(spec.key), build_group(spec));
  }
  return catalog;
}

// Default-constructed, so it holds no grants at all.
GrantTable build_grant_table() { return GrantTable{}; }

}  // namespace varlo::context
