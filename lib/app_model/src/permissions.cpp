/*
 * Counts and finds named permissions across the catalog's groups. The count sums each group's
 * permission map, and find returns null when either the group or the id is absent.
 */
#include "varlo/context/permissions.h"

namespace varlo::context {

std::size_t PermissionCatalog::permission_count() const {
  std::size_t count = 0;
  for (const auto& entry : groups) count += entry.second.permissions.size();
  return count;
}

const CommandPermission* PermissionCatalog::find(std::string_view group, std::string_view id) const {
  auto group_it = groups.find(std::string(group));
  if (group_it == groups.end()) return nullptr;
  auto it = group_it->second.permissions.find(std::string(id));
  return it == group_it->second.permissions.end() ? nullptr : &it->second;
}

}  // namespace varlo::context
