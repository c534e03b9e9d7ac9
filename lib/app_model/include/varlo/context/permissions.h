#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command-permission data the start-up context carries: the grants the command gate consults
// and the catalog of named permissions a capability could refer to. Plain data; the gate's
// look-up lives with the shell, the program's own tables with the application.
namespace varlo::context {

// Where a request must come from for a grant to apply.
struct ExecutionContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern{};  // Remote only: the page addresses the grant covers (glob pattern)

  static ExecutionContext local() { return {Kind::Local, {}}; }
  static ExecutionContext remote(std::string pattern) { return {Kind::Remote, std::move(pattern)}; }
  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

struct Grant {
  ExecutionContext context{};
  std::vector<std::string> windows{};       // window-label glob patterns
  std::vector<std::string> webviews{};      // web-view-label glob patterns
  std::optional<std::uint64_t> scope_id{};  // index into GrantTable::command_scopes
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct ScopeValues {
  std::vector<nlohmann::json> allow{};
  std::vector<nlohmann::json> deny{};
};

struct GrantTable {
  std::map<std::string, std::vector<Grant>> allowed_commands{};  // full command name -> grants
  std::map<std::string, std::vector<Grant>> denied_commands{};   // consulted first
  std::map<std::uint64_t, ScopeValues> command_scopes{};
  std::map<std::string, ScopeValues> global_scopes{};  // group key -> scope values
  bool check_app_commands = false;  // whether bare application commands need a grant from local pages
};

struct CommandPermission {
  std::string id{};                  // "allow-download-and-install"
  std::vector<std::string> allow{};  // command names it allows ("download_and_install")
  std::vector<std::string> deny{};   // command names it refuses
};

struct PermissionSet {
  std::string id{};                        // "default"
  std::vector<std::string> permissions{};  // permission ids, in order
};

struct CommandGroup {
  PermissionSet default_set{};
  std::map<std::string, CommandPermission> permissions{};  // id -> permission
};

struct PermissionCatalog {
  std::map<std::string, CommandGroup> groups{};  // group key ("core:window", "updater") -> group, ascending

  [[nodiscard]] std::size_t permission_count() const;
  [[nodiscard]] const CommandPermission* find(std::string_view group, std::string_view id) const;
};

}  // namespace varlo::context
