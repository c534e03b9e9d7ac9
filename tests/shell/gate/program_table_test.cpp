// The grant table and the permission catalog the program really carries, put through the gate:
// every command any permission names must be refused, from the listings page and from a local page.

#include <gtest/gtest.h>

#include <string>

#include "varlo/context/product_context.h"
#include "varlo/shell/command_gate.h"

namespace varlo::shell {
namespace {

// "core:webview" + "print" -> "plugin:webview|print"; "dialog" + "message" -> "plugin:dialog|message".
std::string full_name(std::string_view group_key, std::string_view command) {
  constexpr std::string_view core = "core:";
  if (group_key.substr(0, core.size()) == core) group_key.remove_prefix(core.size());
  return "plugin:" + std::string(group_key) + "|" + std::string(command);
}

TEST(ProgramGrantTable, RefusesEveryCatalogCommandFromAnyPage) {
  const auto context = varlo::context::generate_context();
  ASSERT_TRUE(context.has_value()) << context.error().message;
  const std::string listings = context->windows().at(0).url.href();
  const CommandGate gate(context->grants, {"varlo"});

  std::size_t checked = 0;
  for (const auto& [group_key, group] : context->permissions.groups) {
    for (const auto& [id, permission] : group.permissions) {
      for (const std::string& command : permission.allow) {
        const std::string name = full_name(group_key, command);
        for (const std::string& page : {listings, std::string("varlo://localhost/")}) {
          SCOPED_TRACE(name + " from " + page);
          const GateDecision d = gate.decide({name, "main", "main", page}, nullptr);
          EXPECT_EQ(d.action, GateDecision::Action::Refuse);
          EXPECT_EQ(d.refusal, "Command " + name + " not allowed by ACL");
          ++checked;
        }
      }
    }
  }
  // Every command has one allow- and one deny-permission, and each was tried from two pages, so
  // the walk covered the whole catalog.
  EXPECT_EQ(checked, context->permissions.permission_count());
  EXPECT_GT(checked, 0u);

  const GateDecision fetch = gate.decide({std::string(channel_fetch_command), "main", "main", listings}, nullptr);
  EXPECT_EQ(fetch.action, GateDecision::Action::DispatchChannelFetch);
}

}  // namespace
}  // namespace varlo::shell
