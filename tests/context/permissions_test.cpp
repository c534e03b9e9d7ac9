/*
 * Checks the permission data: the grant table from generate_context is empty, and
 * build_permission_catalog yields twelve groups in ascending key order with fixed permission and
 * default-set counts. Within a group, each permission is an allow- or deny- id over exactly one
 * command, allow and deny cover the same commands, and default sets keep a fixed order. Lookups by
 * group and id give null for unknown names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "varlo/context/product_context.h"

namespace varlo::context {
namespace {

// With no allowed, denied or scoped command and check_app_commands off, the table grants nothing.
TEST(GrantTable, IsEmptySoNoPageCommandIsGranted) {
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(ctx->grants.allowed_commands.empty());
  EXPECT_TRUE(ctx->grants.denied_commands.empty());
  EXPECT_TRUE(ctx->grants.command_scopes.empty());
  EXPECT_TRUE(ctx->grants.global_scopes.empty());
  EXPECT_FALSE(ctx->grants.check_app_commands);
}

// The row counts add up to the total: 0+30+8+10+44+16+2+24+36+156+10+8 = 344. The core group has
// no permissions of its own, only a default set of nine.
TEST(PermissionCatalog, TwelveGroupsHold344PermissionsWithTheirDefaultSets) {
  const PermissionCatalog catalog = build_permission_catalog();
  struct Row {
    const char* key;
    std::size_t permissions;
    std::size_t defaults;
  };
  const Row rows[] = {
      {"core", 0, 9},          {"core:app", 30, 8},      {"core:event", 8, 4},     {"core:image", 10, 5},
      {"core:menu", 44, 22},   {"core:path", 16, 8},     {"core:resources", 2, 1}, {"core:tray", 24, 12},
      {"core:webview", 36, 4}, {"core:window", 156, 28}, {"dialog", 10, 3},        {"updater", 8, 4},
  };
  ASSERT_EQ(catalog.groups.size(), 12u);
  EXPECT_EQ(catalog.permission_count(), 344u);
  // The rows are listed in ascending key order, so walking the groups in step with them checks
  // order as well as counts.
  auto it = catalog.groups.begin();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    ASSERT_NE(it, catalog.groups.end());
    EXPECT_EQ(it->first, row.key);  // ascending key order
    EXPECT_EQ(it->second.permissions.size(), row.permissions);
    EXPECT_EQ(it->second.default_set.id, "default");
    EXPECT_EQ(it->second.default_set.permissions.size(), row.defaults);
    ++it;
  }
}

TEST(PermissionCatalog, NamedDefaultSetsAreInTheirFixedOrder) {
  const PermissionCatalog catalog = build_permission_catalog();
  using List = std::vector<std::string>;
  // Core's default set names other groups' default sets by full key, while dialog and updater list
  // bare permission ids.
  EXPECT_EQ(catalog.groups.at("core").default_set.permissions,
            (List{"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                  "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                  "core:tray:default"}));
  EXPECT_EQ(catalog.groups.at("dialog").default_set.permissions, (List{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(catalog.groups.at("updater").default_set.permissions,
            (List{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  EXPECT_EQ(catalog.groups.at("core:resources").default_set.permissions, (List{"allow-close"}));
}

TEST(PermissionCatalog, EveryCommandHasOneAllowAndOneDenyPermissionByTheNamingRule) {
  const PermissionCatalog catalog = build_permission_catalog();
  for (const auto& [key, group] : catalog.groups) {
    SCOPED_TRACE(key);
    std::set<std::string> allowed, denied;
    for (const auto& [id, permission] : group.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(permission.id, id);
      // Prefix test. Example: "allow-download-and-install" has allow list
      // ["download_and_install"], which hyphenates back to the id.
      const bool allow = id.rfind("allow-", 0) == 0;
      ASSERT_TRUE(allow || id.rfind("deny-", 0) == 0);
      const auto& commands = allow ? permission.allow : permission.deny;
      EXPECT_TRUE((allow ? permission.deny : permission.allow).empty());
      ASSERT_EQ(commands.size(), 1u);
      std::string hyphenated = commands.front();
      EXPECT_EQ(hyphenated.find('-'), std::string::npos) << "command names use underscores";
      std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphenated);
      (allow ? allowed : denied).insert(commands.front());
    }
    // Equal sets mean every command in the group has both an allow and a deny permission.
    EXPECT_EQ(allowed, denied);
    for (const auto& id : group.default_set.permissions) {
      // Core is skipped because its entries are qualified names of other groups' sets, not its own
      // permissions.
      if (key != "core") {
        EXPECT_TRUE(group.permissions.count(id)) << id << " is not a permission of the group";
      }
    }
  }
  const CommandPermission* both = catalog.find("updater", "allow-download-and-install");
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->allow, std::vector<std::string>{"download_and_install"});
  EXPECT_EQ(catalog.find("updater", "deny-download-and-install")->deny,
            std::vector<std::string>{"download_and_install"});
  ASSERT_NE(catalog.find("core:webview", "allow-print"), nullptr);  // "plugin:webview|print"
  for (const char* command : {"ask", "confirm", "message", "open", "save"}) {
    EXPECT_NE(catalog.find("dialog", std::string("deny-") + command), nullptr) << command;
  }
  // Print belongs to core:webview, not dialog; an unknown group also gives null.
  EXPECT_EQ(catalog.find("dialog", "allow-print"), nullptr);
  EXPECT_EQ(catalog.find("nope", "allow-check"), nullptr);
}

}  // namespace
}  // namespace varlo::context
