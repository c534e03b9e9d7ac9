#pragma once

// The program's own start-up context, built from its compiled-in settings (varlo/settings.h),
// and its command-permission tables.

#include "varlo/context/app_context.h"
#include "varlo/context/permissions.h"
#include "varlo/result.h"

namespace varlo::context {

// Builds the context from the compiled-in settings; fails only if the page address or the
// version text does not parse.
[[nodiscard]] Result<AppContext> generate_context();

// The catalog of the shell's core groups and the "dialog" and "updater" plug-ins.
[[nodiscard]] PermissionCatalog build_permission_catalog();

// The program defines no capability, so the table is empty and every page command is refused.
[[nodiscard]] GrantTable build_grant_table();

}  // namespace varlo::context
