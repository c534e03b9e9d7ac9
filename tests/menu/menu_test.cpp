/*
 * Checks the menu that default_menu builds. One test flattens every submenu into rows of submenu
 * title, kind, label, shortcut and action, then compares them position by position with a fixed
 * table, using describe so that shortcuts show as readable text. Other tests check which submenus
 * are enabled and carry identifiers, and how the running name is trimmed into the About, Hide and
 * Quit labels, falling back to the product name. The rest cover strip_mnemonics, trim's
 * white-space rules and what about_data carries.
 */
#include "varlo/menu/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varlo::menu {
namespace {

// One menu item tagged with the title of its submenu, so a mismatch can be reported by its
// position in the whole menu.
struct Row {
  std::string submenu;
  ItemKind kind;
  std::string label;
  std::optional<Shortcut> shortcut;
  std::string action;
};

// Each helper sets the first flag and at most one other, with the key last; the expected table
// below uses them instead of spelling out five fields per row.
constexpr Shortcut cmd(char k) { return {true, false, false, false, k}; }
constexpr Shortcut shift_cmd(char k) { return {true, true, false, false, k}; }
constexpr Shortcut option_cmd(char k) { return {true, false, true, false, k}; }
constexpr Shortcut control_cmd(char k) { return {true, false, false, true, k}; }

// Writes modifiers in a fixed order, Control, Option, Shift, Command, then the key, and gives "-"
// for no shortcut. For example shift_cmd('z') gives "Shift-Command-z".
std::string describe(const std::optional<Shortcut>& s) {
  if (!s) return "-";
  std::string out;
  if (s->control) out += "Control-";
  if (s->option) out += "Option-";
  if (s->shift) out += "Shift-";
  if (s->command) out += "Command-";
  return out + s->key;
}

// The whole menu, item by item, in order.
const std::vector<Row>& expected_rows() {
  // Built once on first use. Close Window appears twice, under File and under Window, with the
  // same label, shortcut and action. Help has no rows because that submenu is empty.
  static const std::vector<Row> rows = {
      {"Varlo", ItemKind::About, "About Varlo", std::nullopt, "orderFrontStandardAboutPanelWithOptions:"},
      {"Varlo", ItemKind::Separator, "", std::nullopt, ""},
      {"Varlo", ItemKind::Services, "Services", std::nullopt, "setServicesMenu:"},
      {"Varlo", ItemKind::Separator, "", std::nullopt, ""},
      {"Varlo", ItemKind::Hide, "Hide Varlo", cmd('h'), "hide:"},
      {"Varlo", ItemKind::HideOthers, "Hide Others", option_cmd('h'), "hideOtherApplications:"},
      {"Varlo", ItemKind::Separator, "", std::nullopt, ""},
      {"Varlo", ItemKind::Quit, "Quit Varlo", cmd('q'), "terminate:"},
      {"File", ItemKind::CloseWindow, "C&lose Window", cmd('w'), "performClose:"},
      {"Edit", ItemKind::Undo, "Undo", cmd('z'), "undo:"},
      {"Edit", ItemKind::Redo, "Redo", shift_cmd('z'), "redo:"},
      {"Edit", ItemKind::Separator, "", std::nullopt, ""},
      {"Edit", ItemKind::Cut, "Cu&t", cmd('x'), "cut:"},
      {"Edit", ItemKind::Copy, "&Copy", cmd('c'), "copy:"},
      {"Edit", ItemKind::Paste, "&Paste", cmd('v'), "paste:"},
      {"Edit", ItemKind::SelectAll, "Select &All", cmd('a'), "selectAll:"},
      {"View", ItemKind::Fullscreen, "Toggle Full Screen", control_cmd('f'), "toggleFullScreen:"},
      {"Window", ItemKind::Minimize, "&Minimize", cmd('m'), "performMiniaturize:"},
      {"Window", ItemKind::Maximize, "Zoom", std::nullopt, "performZoom:"},
      {"Window", ItemKind::Separator, "", std::nullopt, ""},
      {"Window", ItemKind::CloseWindow, "C&lose Window", cmd('w'), "performClose:"},
  };
  return rows;
}

TEST(DefaultMenu, HoldsEveryItemOfTheStandardMenuInOrder) {
  const Menu menu = default_menu("Varlo", "Varlo");
  std::vector<Row> actual;
  for (const Submenu& sub : menu.submenus)
    for (const MenuItem& it : sub.items) actual.push_back({sub.title, it.kind, it.label, it.shortcut, it.action});

  const auto& expected = expected_rows();
  // Checked with ASSERT so the loop below never indexes past the end of actual.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Tags every failure in this iteration with the submenu, the label and the row number.
    SCOPED_TRACE(expected[i].submenu + " / " + expected[i].label + " (row " + std::to_string(i) + ")");
    EXPECT_EQ(actual[i].submenu, expected[i].submenu);
    EXPECT_EQ(actual[i].kind, expected[i].kind);
    EXPECT_EQ(actual[i].label, expected[i].label);
    EXPECT_EQ(describe(actual[i].shortcut), describe(expected[i].shortcut));
    EXPECT_EQ(actual[i].action, expected[i].action);
  }
}

// Six submenus in a fixed order, all enabled. Only Window and Help carry identifiers, and the two
// must differ. Help, at index 5, has no items.
TEST(DefaultMenu, SixEnabledSubmenusWithWindowAndHelpIdentifiersAndEmptyHelp) {
  const Menu menu = default_menu("Varlo", "Varlo");
  ASSERT_EQ(menu.submenus.size(), 6u);
  const std::vector<std::string> titles = {"Varlo", "File", "Edit", "View", "Window", "Help"};
  for (std::size_t i = 0; i < titles.size(); ++i) {
    SCOPED_TRACE(titles[i]);
    const Submenu& sub = menu.submenus[i];
    EXPECT_EQ(sub.title, titles[i]);
    EXPECT_TRUE(sub.enabled);
    if (titles[i] == "Window")
      EXPECT_EQ(sub.identifier, std::string(window_submenu_id));
    else if (titles[i] == "Help")
      EXPECT_EQ(sub.identifier, std::string(help_submenu_id));
    else
      EXPECT_FALSE(sub.identifier.has_value());
  }
  EXPECT_TRUE(menu.submenus[5].items.empty());
  EXPECT_NE(window_submenu_id, help_submenu_id);
}

TEST(DefaultMenu, ApplicationSubmenuTakesProductNameAndItemsTheTrimmedRunningName) {
  // The running name differs from the product name here, as an executable's name might.
  const Menu menu = default_menu("Varlo", " \t Varlo Beta\n");
  // Indexes 0, 4 and 7 are About, Hide and Quit, per the table. The title keeps the product name,
  // while those labels use the running name after trimming.
  const Submenu& app = menu.submenus.at(0);
  EXPECT_EQ(app.title, "Varlo");
  EXPECT_EQ(app.items.at(0).label, "About Varlo Beta");
  EXPECT_EQ(app.items.at(4).label, "Hide Varlo Beta");
  EXPECT_EQ(app.items.at(7).label, "Quit Varlo Beta");
}

TEST(DefaultMenu, BlankRunningNameFallsBackToProductName) {
  // A running name of only white space, including U+00A0, trims to empty, so the labels use the
  // product name instead.
  const Menu menu = default_menu("Varlo", " \u00A0 ");
  EXPECT_EQ(menu.submenus.at(0).items.at(0).label, "About Varlo");
  EXPECT_EQ(menu.submenus.at(0).items.at(7).label, "Quit Varlo");
}

TEST(DefaultMenu, LabelsShowWithoutMnemonicMarkers) {
  const Menu menu = default_menu("Varlo", "Varlo");
  std::vector<std::string> shown;
  // Submenu 2 is Edit. The separator's empty label stays empty after stripping.
  for (const MenuItem& it : menu.submenus.at(2).items) shown.push_back(strip_mnemonics(it.label));
  EXPECT_EQ(shown, (std::vector<std::string>{"Undo", "Redo", "", "Cut", "Copy", "Paste", "Select All"}));
  EXPECT_EQ(strip_mnemonics(menu.submenus.at(1).items.at(0).label), "Close Window");
  // Every '&' is removed, whether doubled or trailing: "&&A&b&" gives "Ab", and no doubled pair
  // survives as a literal ampersand.
  EXPECT_EQ(strip_mnemonics("&&A&b&"), "Ab");
}

// Only characters at the two ends are removed. They may be ASCII or Unicode white space, such as
// U+00A0, U+3000, U+2003, U+202F, U+2028 and U+2029. U+200B does not count. Invalid or overlong
// UTF-8 at an end stops trimming, so such input comes back unchanged.
TEST(Trim, RemovesSurroundingAsciiAndUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "Varlo", "Varlo"},
      {"ascii around", " \t\r\n\v\fVarlo \n", "Varlo"},
      {"inner kept", "  Varlo  Beta ", "Varlo  Beta"},
      {"no-break and ideographic", "\u00A0\u3000Varlo\u2003\u202F", "Varlo"},
      {"line and paragraph separators", "\u2028Varlo\u2029", "Varlo"},
      {"only white space", " \u00A0\t", ""},
      {"empty", "", ""},
      {"non-space letters kept", "\u00E9Varlo\u00E9", "\u00E9Varlo\u00E9"},
      {"four-byte character before trailing space", "Varlo\U0001F600 \u3000", "Varlo\U0001F600"},
      {"zero width space is not white space", "\u200BVarlo", "\u200BVarlo"},
      {"invalid bytes stop trimming", "\xFF Varlo \xC2", "\xFF Varlo \xC2"},
      {"overlong space is not a space", "\xC0\xA0Varlo", "\xC0\xA0Varlo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(AboutData, CarriesNameAndVersionAndNoLegalNotice) {
  const AboutData about = about_data("Varlo", "1.2.1");
  EXPECT_EQ(about.name, "Varlo");
  EXPECT_EQ(about.version, "1.2.1");
  EXPECT_FALSE(about.copyright.has_value());
}

}  // namespace
}  // namespace varlo::menu
