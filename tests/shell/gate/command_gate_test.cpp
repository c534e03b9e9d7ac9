/*
 * Tests how CommandGate judges a page's request, made of a command name, window label, web-view
 * label, page address and optionally the frame it came from. decide returns one of four actions: a
 * plugin dispatch with the name split into group and command, the channel fetch, an app dispatch,
 * or a refusal with its message, along with the grants that applied. A fixture runs table rows
 * through decide and compares every field. Grant tables range from empty to a sample holding local
 * and remote grants, window and web-view globs, and deny lists. Further tests cover lookup's
 * order, the gate's own copy of its table, and which schemes is_local counts as local.
 */
#include "varlo/shell/command_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varlo::shell {
namespace {

using varlo::context::ExecutionContext;
using varlo::context::Grant;
using varlo::context::GrantTable;
using Action = GateDecision::Action;

// A remote https page. Every gate here is built with the scheme "varlo", so local_page counts as
// local.
constexpr const char* listings = "https://pelmora.com/listings";
constexpr const char* local_page = "varlo://localhost/index.html";

// Turns the action into text so that a mismatch prints names rather than numbers. "?" covers
// values outside the switch.
const char* action_name(Action action) {
  switch (action) {
    case Action::DispatchPlugin:
      return "DispatchPlugin";
    case Action::DispatchChannelFetch:
      return "DispatchChannelFetch";
    case Action::DispatchApp:
      return "DispatchApp";
    case Action::Refuse:
      return "Refuse";
  }
  return "?";
}

// The defaults let short rows leave out fields: no refusal, no plugin split, zero grants, and
// window and web-view both "main".
struct Row {
  const char* name;
  std::string command;
  std::string url;
  Action action;
  std::string refusal = {};                     // for Refuse
  std::string group = {}, plugin_command = {};  // for DispatchPlugin
  std::size_t grants = 0;
  std::string window = "main", webview = "main";
};

class GateTest : public ::testing::Test {
 protected:
  // The app command check handed to decide: the app knows only "greet".
  static bool has_app_command(std::string_view name) { return name == "greet"; }

  static void check(const CommandGate& gate, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ": " + row.command + " from " + row.url + " in " + row.window + "/" +
                   row.webview);
      // The request is command, window, web-view and address, in that order, with no frame given.
      const GateDecision d = gate.decide({row.command, row.window, row.webview, row.url}, &has_app_command);
      EXPECT_STREQ(action_name(d.action), action_name(row.action));
      EXPECT_EQ(d.refusal, row.refusal);
      EXPECT_EQ(d.plugin_group, row.group);
      EXPECT_EQ(d.plugin_command, row.plugin_command);
      EXPECT_EQ(d.grants.size(), row.grants);
    }
  }
};

// The two refusal texts. acl is used when no grant lets the command through. not_found is used
// when it is let through but nothing can handle it.
std::string acl(const std::string& command) { return "Command " + command + " not allowed by ACL"; }
std::string not_found(const std::string& command) { return "Command " + command + " not found"; }

// The program's own table: empty, so every page command is refused.
TEST_F(GateTest, EmptyTableRefusesEveryCommandButTheChannelFetch) {
  const GrantTable empty;
  // With nothing granted, every plugin command and every bare name on a remote page gets the acl
  // refusal. A bare name on a local page needs no grant, so "hello", unknown to the app, gets
  // not_found instead. The channel fetch is dispatched for any page and window. "PLUGIN:" in
  // capitals is not matched as the plugin prefix.
  const CommandGate gate(empty, {"varlo"});
  const std::string fetch(channel_fetch_command);
  check(
      gate,
      {
          {"dialog message, listings page", "plugin:dialog|message", listings, Action::Refuse,
           acl("plugin:dialog|message")},
          {"dialog message, local page", "plugin:dialog|message", local_page, Action::Refuse,
           acl("plugin:dialog|message")},
          {"confirm replacement", "plugin:dialog|confirm", listings, Action::Refuse, acl("plugin:dialog|confirm")},
          {"print replacement", "plugin:webview|print", listings, Action::Refuse, acl("plugin:webview|print")},
          {"updater check, remote", "plugin:updater|check", listings, Action::Refuse, acl("plugin:updater|check")},
          {"updater check, local", "plugin:updater|check", local_page, Action::Refuse, acl("plugin:updater|check")},
          {"updater install", "plugin:updater|download_and_install", listings, Action::Refuse,
           acl("plugin:updater|download_and_install")},
          {"bare name, remote", "greet", listings, Action::Refuse, acl("greet")},
          {"bare name, local, unknown to the app", "hello", local_page, Action::Refuse, not_found("hello")},
          {"channel fetch, remote", fetch, listings, Action::DispatchChannelFetch},
          {"channel fetch, local", fetch, local_page, Action::DispatchChannelFetch},
          {"channel fetch, other window",
           fetch,
           listings,
           Action::DispatchChannelFetch,
           {},
           {},
           {},
           0,
           "other",
           "other"},
          {"prefix is case sensitive", "PLUGIN:dialog|message", listings, Action::Refuse, acl("PLUGIN:dialog|message")},
      });
}

TEST_F(GateTest, MalformedNamesAreRefusedNeverDispatched) {
  const GrantTable empty;
  const CommandGate gate(empty, {"varlo"});
  // Names with the plugin prefix are refused with acl even when they cannot be split, local page
  // or not. The empty bare name on a local page gets not_found, because the app does not know it.
  // Only the exact channel fetch name is dispatched; an extra character makes it an ordinary
  // refused name.
  check(gate, {
                  {"prefix only", "plugin:", listings, Action::Refuse, acl("plugin:")},
                  {"no bar", "plugin:dialog", local_page, Action::Refuse, acl("plugin:dialog")},
                  {"empty group", "plugin:|message", listings, Action::Refuse, acl("plugin:|message")},
                  {"empty command", "plugin:dialog|", local_page, Action::Refuse, acl("plugin:dialog|")},
                  {"empty name, remote", "", listings, Action::Refuse, acl("")},
                  {"empty name, local", "", local_page, Action::Refuse, not_found("")},
                  {"channel fetch look-alike", std::string(channel_fetch_command) + "x", listings, Action::Refuse,
                   acl(std::string(channel_fetch_command) + "x")},
              });
  // No app handler at all is the same as one that knows no command.
  const GateDecision d = gate.decide({"greet", "main", "main", local_page}, nullptr);
  EXPECT_EQ(d.action, Action::Refuse);
  EXPECT_EQ(d.refusal, not_found("greet"));
}

Grant local_grant(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
  // A grant for local pages, with window globs, web-view globs and an empty last field.
  return Grant{ExecutionContext::local(), std::move(windows), std::move(webviews), std::nullopt};
}

Grant remote_grant(std::string pattern, std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
  // A grant for remote pages whose address matches pattern.
  return Grant{ExecutionContext::remote(std::move(pattern)), std::move(windows), std::move(webviews), std::nullopt};
}

// A table with grants of every kind, so the look-up's rules are really exercised.
GrantTable sample_table() {
  GrantTable table;
  table.allowed_commands["plugin:dialog|message"] = {
      local_grant({"main"}), remote_grant("https://*.pelmora.com/*", {"main"}), local_grant({}, {"ma*"})};
  table.allowed_commands["plugin:updater|check"] = {local_grant({"settings-*"})};
  table.allowed_commands["plugin:dialog|confirm"] = {remote_grant("https://pelmora.com/listings*", {}, {"main"})};
  table.denied_commands["plugin:dialog|confirm"] = {remote_grant("https://pelmora.com/listings/private*", {"*"})};
  table.allowed_commands["plugin:fs|read"] = {local_grant({"main"})};
  table.denied_commands["plugin:fs|read"] = {local_grant({"*"})};
  table.allowed_commands["plugin:window|close"] = {local_grant({"main"})};
  table.denied_commands["plugin:window|close"] = {};  // a refusal without conditions
  table.allowed_commands["plugin:broken"] = {local_grant({"main"})};
  table.allowed_commands["greet"] = {remote_grant("https://pelmora.com/*", {"main"})};
  table.allowed_commands["plugin:window|title"] = {remote_grant("*://*/*", {"main"})};
  return table;
}

TEST_F(GateTest, GrantsApplyByOriginPatternAndLabelsAndRefusalsWin) {
  const GrantTable table = sample_table();
  const CommandGate gate(table, {"varlo"});
  const std::string www = "https://www.pelmora.com/listings";
  check(
      gate,
      {
          {"local grant, local page",
           "plugin:dialog|message",
           local_page,
           Action::DispatchPlugin,
           {},
           "dialog",
           "message",
           2},
          {"remote grant, matching site",
           "plugin:dialog|message",
           www,
           Action::DispatchPlugin,
           {},
           "dialog",
           "message",
           1},
          {"remote grant, site outside the pattern", "plugin:dialog|message", listings, Action::Refuse,
           acl("plugin:dialog|message")},
          {"remote grant, other window",
           "plugin:dialog|message",
           www,
           Action::Refuse,
           acl("plugin:dialog|message"),
           {},
           {},
           0,
           "other",
           "other"},
          {"local grant by web-view pattern only",
           "plugin:dialog|message",
           local_page,
           Action::DispatchPlugin,
           {},
           "dialog",
           "message",
           1,
           "other",
           "mapview"},
          {"window glob",
           "plugin:updater|check",
           local_page,
           Action::DispatchPlugin,
           {},
           "updater",
           "check",
           1,
           "settings-2",
           "x"},
          {"window glob misses", "plugin:updater|check", local_page, Action::Refuse, acl("plugin:updater|check")},
          {"local grant does not serve remote pages",
           "plugin:updater|check",
           listings,
           Action::Refuse,
           acl("plugin:updater|check"),
           {},
           {},
           0,
           "settings-2",
           "x"},
          {"remote grant with web-view pattern",
           "plugin:dialog|confirm",
           listings + std::string("?q=1"),
           Action::DispatchPlugin,
           {},
           "dialog",
           "confirm",
           1,
           "any",
           "main"},
          {"refusal overrides allow on its pages",
           "plugin:dialog|confirm",
           "https://pelmora.com/listings/private/7",
           Action::Refuse,
           acl("plugin:dialog|confirm"),
           {},
           {},
           0,
           "any",
           "main"},
          {"remote grant, look-alike host",
           "plugin:dialog|confirm",
           "https://pelmora.com.evil.com/listings",
           Action::Refuse,
           acl("plugin:dialog|confirm"),
           {},
           {},
           0,
           "any",
           "main"},
          {"remote grant never serves local pages",
           "plugin:dialog|confirm",
           "varlo://pelmora.com/listings",
           Action::Refuse,
           acl("plugin:dialog|confirm"),
           {},
           {},
           0,
           "any",
           "main"},
          {"remote grant for any address, remote page",
           "plugin:window|title",
           listings,
           Action::DispatchPlugin,
           {},
           "window",
           "title",
           1},
          {"remote grant for any address, local page", "plugin:window|title", local_page, Action::Refuse,
           acl("plugin:window|title")},
          {"local refusal wins over local allow", "plugin:fs|read", local_page, Action::Refuse, acl("plugin:fs|read")},
          {"unconditional refusal", "plugin:window|close", local_page, Action::Refuse, acl("plugin:window|close")},
          {"granted but unsplittable", "plugin:broken", local_page, Action::Refuse, not_found("plugin:broken")},
          {"bare name granted to the remote page", "greet", listings, Action::DispatchApp, {}, {}, {}, 1},
          {"bare name granted across the site",
           "greet",
           "https://pelmora.com/other",
           Action::DispatchApp,
           {},
           {},
           {},
           1},
          {"bare name, remote window without grant",
           "greet",
           listings,
           Action::Refuse,
           acl("greet"),
           {},
           {},
           0,
           "other",
           "other"},
          {"bare name, local page needs no grant", "greet", local_page, Action::DispatchApp},
          {"channel fetch needs no grant", std::string(channel_fetch_command), "https://evil.com/",
           Action::DispatchChannelFetch},
      });
}

// A frame inside the page is judged by its own address, and only when it and every frame around it
// share the top page's origin; anything else gets the refusal, even for granted commands.
TEST_F(GateTest, FramesInsideThePageAreJudgedByTheirOwnAddressAndOrigin) {
  // Each frame holds three values: whether it is the top frame, its origin, and the origins of the
  // frames around it. A frame other than the top one is judged only when all of those origins
  // match its own and there is at least one. An opaque "null" origin, a foreign ancestor or an
  // empty list gives the acl refusal, even for the channel fetch or a local bare name. The top
  // frame is judged by its address alone.
  const GrantTable table = sample_table();
  const CommandGate gate(table, {"varlo"});
  const std::string site = "https://www.pelmora.com";
  const std::string fetch(channel_fetch_command);
  struct FrameRow {
    const char* name;
    std::string command;
    std::string url;
    RequestFrame frame;
    Action action;
    std::string refusal = {};
  };
  const FrameRow rows[] = {
      {"same-origin frame, granted", "plugin:dialog|message", site + "/frame", {false, site, {site}},
       Action::DispatchPlugin},
      {"same-origin frame two deep", "plugin:dialog|message", site + "/inner", {false, site, {site, site}},
       Action::DispatchPlugin},
      {"same-origin frame judged by its own address", "plugin:dialog|confirm", "https://pelmora.com/listings/private",
       {false, "https://pelmora.com", {"https://pelmora.com"}}, Action::Refuse, acl("plugin:dialog|confirm")},
      {"foreign frame in a granted page", "plugin:dialog|message", "https://evil.com/", {false, "https://evil.com", {site}},
       Action::Refuse, acl("plugin:dialog|message")},
      {"foreign frame claiming a granted address", "plugin:dialog|message", site + "/x",
       {false, "https://evil.com", {site}}, Action::Refuse, acl("plugin:dialog|message")},
      {"same-origin frame inside a foreign one", "plugin:dialog|message", site + "/x",
       {false, site, {"https://evil.com", site}}, Action::Refuse, acl("plugin:dialog|message")},
      {"opaque frame", "plugin:dialog|message", "about:srcdoc", {false, "null", {"null"}}, Action::Refuse,
       acl("plugin:dialog|message")},
      {"frame without ancestors", "plugin:dialog|message", site + "/x", {false, site, {}}, Action::Refuse,
       acl("plugin:dialog|message")},
      {"foreign frame, channel fetch", fetch, "https://evil.com/", {false, "https://evil.com", {site}}, Action::Refuse,
       acl(fetch)},
      {"foreign frame, local bare name", "greet", local_page, {false, "null", {"varlo://localhost"}}, Action::Refuse,
       acl("greet")},
      {"top frame whatever its origin", "plugin:window|title", "https://evil.com/", {true, "https://evil.com", {}},
       Action::DispatchPlugin},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const GateDecision d = gate.decide({row.command, "main", "main", row.url, row.frame}, &has_app_command);
    EXPECT_STREQ(action_name(d.action), action_name(row.action));
    EXPECT_EQ(d.refusal, row.refusal);
    if (row.action == Action::Refuse) {
      // For every refused row, lookup also finds no grants, so lookup applies the same frame rule
      // as decide.
      EXPECT_TRUE(gate.lookup({row.command, "main", "main", row.url, row.frame}).empty());
    }
  }
}

// A grant alone is not enough: a bare name the app does not know gets not_found even on a granted
// page.
TEST_F(GateTest, GrantedBareNameUnknownToTheAppIsNotFound) {
  GrantTable table;
  table.allowed_commands["missing"] = {remote_grant("https://pelmora.com/*", {"main"})};
  const CommandGate gate(table, {"varlo"});
  check(gate, {{"granted, not registered", "missing", listings, Action::Refuse, not_found("missing")}});
}

// With check_app_commands set, bare names on local pages need grants too. An ungranted window or
// an unknown name then gets the acl refusal, not not_found.
TEST_F(GateTest, CheckingAppCommandsMakesLocalBareNamesNeedGrants) {
  GrantTable table = sample_table();
  table.check_app_commands = true;
  table.allowed_commands["greet"].push_back(local_grant({"main"}));
  const CommandGate gate(table, {"varlo"});
  check(gate, {
                  {"granted locally", "greet", local_page, Action::DispatchApp, {}, {}, {}, 1},
                  {"not granted to this window",
                   "greet",
                   local_page,
                   Action::Refuse,
                   acl("greet"),
                   {},
                   {},
                   0,
                   "other",
                   "other"},
                  {"unknown and ungranted", "hello", local_page, Action::Refuse, acl("hello")},
              });
}

TEST_F(GateTest, LookupYieldsTheApplyingGrantsInTableOrder) {
  const GrantTable table = sample_table();
  const CommandGate gate(table, {"varlo"});
  // For window and web-view main on the local page, the local grants at positions 0 and 2 apply,
  // and the remote one at 1 is skipped. The result keeps the table's order.
  const auto grants = gate.lookup({"plugin:dialog|message", "main", "main", local_page});
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0], table.allowed_commands.at("plugin:dialog|message")[0]);
  EXPECT_EQ(grants[1], table.allowed_commands.at("plugin:dialog|message")[2]);
  // A command the table does not mention yields an empty list rather than an error.
  EXPECT_TRUE(gate.lookup({"plugin:nothing|here", "main", "main", local_page}).empty());
}

TEST_F(GateTest, GateKeepsItsOwnCopyOfTheTable) {
  auto table = std::make_unique<GrantTable>(sample_table());
  // The table is destroyed right after the gate is built. Decisions must still follow it, which
  // shows the gate keeps its own copy.
  const CommandGate gate(*table, {"varlo"});
  table.reset();
  // The fs|read denial still wins, and a window matching "settings-*" still finds the updater
  // grant.
  EXPECT_EQ(gate.decide({"plugin:fs|read", "main", "main", local_page}, nullptr).refusal, acl("plugin:fs|read"));
  EXPECT_EQ(gate.lookup({"plugin:updater|check", "settings-1", "x", local_page}).size(), 1u);
}

TEST(IsLocal, OnlyTheShellsOwnSchemesAreLocal) {
  const GrantTable empty;
  const CommandGate gate(empty, {"Varlo", "app"});
  struct Case {
    const char* url;
    bool local;
  };
  for (const Case& c : std::vector<Case>{
           {"varlo://localhost/index.html", true},
           {"VARLO://localhost/", true},
           {"varlo:relative", true},
           {"app://x", true},
           {"https://pelmora.com/listings", false},
           {"http://localhost/", false},
           {"varlox://localhost/", false},
           {"https://varlo/", false},
           {"about:blank", false},
           {"varlo", false},
           {":varlo", false},
           {"", false},
           {" varlo://localhost/", false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(gate.is_local(c.url), c.local);
  }
}

}  // namespace
}  // namespace varlo::shell
