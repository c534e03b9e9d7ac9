#pragma once

// An application menu as plain data, which the application hands to the shell. Backends render
// it: AppKit takes the actions as selectors; other toolkits map each ItemKind to their nearest
// equivalent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::menu {

enum class ItemKind {
  About,
  Services,
  Hide,
  HideOthers,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  Separator
};

// A key equivalent as macOS writes it: modifier flags plus the key as a lower-case character
// (Shift-Command-Z is {command, shift, 'z'}). Elsewhere Command maps to Control.
struct Shortcut {
  bool command, shift, option, control;
  char key;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// label keeps its mnemonic markers ('&'); show it through strip_mnemonics. action is the AppKit
// action (selector) text; separators have an empty label and action.
struct MenuItem {
  ItemKind kind;
  std::string label;
  std::optional<Shortcut> shortcut;
  std::string action;
};

struct Submenu {
  std::string title;
  bool enabled;
  std::optional<std::string> identifier;  // window_submenu_id / help_submenu_id, never shown
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// What the About panel shows.
struct AboutData {
  std::string name, version;
  std::optional<std::string> copyright;
};

inline constexpr std::string_view window_submenu_id = "varlo.menu.window", help_submenu_id = "varlo.menu.help";

// The About item's action with About data present, and the plain panel's without.
inline constexpr std::string_view about_with_options_action = "orderFrontStandardAboutPanelWithOptions:";
inline constexpr std::string_view about_plain_action = "orderFrontStandardAboutPanel:";

// The About panel's data: product name and version text; no legal notice is carried.
[[nodiscard]] AboutData about_data(std::string_view product_name, std::string_view version);
[[nodiscard]] std::string strip_mnemonics(std::string_view label);  // removes every '&'

}  // namespace varlo::menu
