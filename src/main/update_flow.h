#pragma once

#include "varlo/updater/app_handle.h"

namespace varlo::app {

// The start-up update flow: runs on the shell's task pool, started by the set-up hook.
void start_update_flow(const varlo::updater::AppHandlePtr& app);

}  // namespace varlo::app
