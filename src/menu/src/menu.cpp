/*
 * Builds the default menu bar as a plain Menu value: six submenus pushed in a fixed order
 * (application, File, Edit, View, Window, Help). Each submenu holds MenuItem values made by small
 * helpers that pair an item kind, a label, an optional key equivalent and an action selector
 * string. The application submenu is titled with the product name exactly as given, while its
 * About, Hide and Quit labels use the trimmed running name. Only Window and Help get an identifier
 * (window_submenu_id, help_submenu_id); the others pass nullopt.
 */
#include "varlo/menu/menu.h"

#include <utility>

namespace varlo::menu {
namespace {

// Key equivalents as macOS writes them; only the modifiers this menu uses.
constexpr Shortcut cmd(char key) {
  // Every helper sets command and at most one other modifier, so cmd('q') is plain Command-Q.
  return {.command = true, .shift = false, .option = false, .control = false, .key = key};
}
// Used only for Redo, giving Shift-Command-Z beside Undo's Command-Z.
constexpr Shortcut shift_cmd(char key) {
  return {.command = true, .shift = true, .option = false, .control = false, .key = key};
}
// Used for Hide Others as Option-Command-H, beside Hide's Command-H.
constexpr Shortcut option_cmd(char key) {
  return {.command = true, .shift = false, .option = true, .control = false, .key = key};
}
// Used for Toggle Full Screen as Control-Command-F.
constexpr Shortcut control_cmd(char key) {
  return {.command = true, .shift = false, .option = false, .control = true, .key = key};
}

// The action view is copied into an owned string, so callers can pass literals or string_view
// constants; the label is moved in.
MenuItem item(ItemKind kind, std::string label, std::optional<Shortcut> shortcut, std::string_view action) {
  return MenuItem{kind, std::move(label), shortcut, std::string(action)};
}

// A separator has an empty label, no key equivalent and an empty action.
MenuItem separator() { return MenuItem{ItemKind::Separator, {}, std::nullopt, {}}; }

// Called by both File and Window, so the two menus list identical Close Window items (Command-W,
// performClose:); each call builds a fresh copy.
MenuItem close_window() { return item(ItemKind::CloseWindow, "C&lose Window", cmd('w'), "performClose:"); }

}  // namespace

Menu default_menu(std::string_view product_name, std::string_view running_app_name) {
  std::string name = trim(running_app_name);
  // An empty running name would leave "About " and "Quit " with nothing to name; the product name
  // is what the user knows the application by.
  if (name.empty()) name = trim(product_name);

  // Submenus appear in the order they are pushed here.
  Menu menu;
  menu.submenus.push_back(
      Submenu{std::string(product_name),
              true,
              std::nullopt,
              {
                  // The program always carries About data, so the panel is opened with options.
                  item(ItemKind::About, "About " + name, std::nullopt, about_with_options_action),
                  separator(),
                  // AppKit fills the submenu registered as the Services menu.
                  item(ItemKind::Services, "Services", std::nullopt, "setServicesMenu:"),
                  separator(),
                  item(ItemKind::Hide, "Hide " + name, cmd('h'), "hide:"),
                  item(ItemKind::HideOthers, "Hide Others", option_cmd('h'), "hideOtherApplications:"),
                  separator(),
                  item(ItemKind::Quit, "Quit " + name, cmd('q'), "terminate:"),
              }});
  // File holds nothing but Close Window.
  menu.submenus.push_back(Submenu{"File", true, std::nullopt, {close_window()}});
  // A separator splits Undo and Redo from the clipboard commands.
  menu.submenus.push_back(Submenu{"Edit",
                                  true,
                                  std::nullopt,
                                  {
                                      item(ItemKind::Undo, "Undo", cmd('z'), "undo:"),
                                      item(ItemKind::Redo, "Redo", shift_cmd('z'), "redo:"),
                                      separator(),
                                      item(ItemKind::Cut, "Cu&t", cmd('x'), "cut:"),
                                      item(ItemKind::Copy, "&Copy", cmd('c'), "copy:"),
                                      item(ItemKind::Paste, "&Paste", cmd('v'), "paste:"),
                                      item(ItemKind::SelectAll, "Select &All", cmd('a'), "selectAll:"),
                                  }});
  menu.submenus.push_back(
      Submenu{"View",
              true,
              std::nullopt,
              {item(ItemKind::Fullscreen, "Toggle Full Screen", control_cmd('f'), "toggleFullScreen:")}});
  // Zoom has no key equivalent; Close Window follows a separator.
  menu.submenus.push_back(Submenu{"Window",
                                  true,
                                  std::string(window_submenu_id),
                                  {
                                      item(ItemKind::Minimize, "&Minimize", cmd('m'), "performMiniaturize:"),
                                      item(ItemKind::Maximize, "Zoom", std::nullopt, "performZoom:"),
                                      separator(),
                                      close_window(),
                                  }});
  // Help is created with no items; it is reachable through help_submenu_id.
  menu.submenus.push_back(Submenu{"Help", true, std::string(help_submenu_id), {}});
  return menu;
}

}  // namespace varlo::menu
