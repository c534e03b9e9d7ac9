#pragma once

// The "updater" plug-in as the shell sees it, and the application handle the updater is built from.

#include "varlo/shell/app.h"
#include "varlo/updater/app_handle.h"

namespace varlo::updater {

// The plug-in with default options: init checks the "updater" configuration section and keeps
// the resulting state; the four page commands are registered and the gate refuses them.
[[nodiscard]] varlo::shell::Plugin updater_plugin();

// The running application as the updater needs it.
[[nodiscard]] AppHandlePtr make_app_handle(varlo::shell::App app);

}  // namespace varlo::updater
